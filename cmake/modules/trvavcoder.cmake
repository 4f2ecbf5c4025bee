trv_module(trvavcoder
  RECURSE_DIRS TRVAVCoder
  DEPS trv_platform_dispatch trv_platform_coremedia trv_companion
       PkgConfig::FFMPEG trv_platform_audiotoolbox)
