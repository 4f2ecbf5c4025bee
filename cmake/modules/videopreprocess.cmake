# The CPU pre-process manager for external video buffers and its crop.
trv_module(videopreprocess
  DIRS Video/VideoModule/TRVVideoModule/TRVPreProcess
  DEPS trv_videomoduleparactx trv_videobasic trv_videomprocessor trv_platform_ui trv_platform_coremedia trv_foundation)
