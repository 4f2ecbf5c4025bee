# Owning handles for FFmpeg objects.
trv_module(platform_ffmpeg
  DIRS Platform/FFmpeg
  DEPS PkgConfig::FFMPEG)
