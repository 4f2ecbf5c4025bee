trv_module(trvavcoder
  RECURSE_DIRS TRVAVCoder
  DEPS trv_pixelbufferyuv trv_platform_dispatch trv_platform_coremedia trv_companion trv_foundation trv_platform_ui
       trv_platform_videotoolbox PkgConfig::OPENH264 TRV::libyuv
       trv_platform_ffmpeg PkgConfig::FFMPEG trv_platform_audiotoolbox)
