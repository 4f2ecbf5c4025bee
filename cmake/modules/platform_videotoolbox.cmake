# VideoToolbox stand-in: H.264 compression sessions on libx264.
trv_module(platform_videotoolbox
  FILES
    Platform/VideoToolbox/VTCompressionSession.cpp
  DEPS trv_platform_coremedia trv_platform_dispatch PkgConfig::X264 TRV::libyuv)
