# AudioToolbox stand-ins: the PCM-to-AAC audio converter on libavcodec.
trv_module(platform_audiotoolbox
  FILES
    Platform/AudioToolbox/AudioConverter.cpp
  DEPS trv_platform_coremedia PkgConfig::FFMPEG)
