# The video module's parameter context and its helpers, which the switches set.
trv_module(videomoduleparactx
  FILES
    Video/VideoModule/TRVVideoModule/TRVVideoModuleParaCtx.cpp
    Video/VideoModule/TRVVideoModule/TRVVideoModuleUtil.cpp
  DEPS trv_platform_dispatch trv_foundation trv_companion trv_platform_coremedia)
