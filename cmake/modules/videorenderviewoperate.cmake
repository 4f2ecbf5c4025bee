# The preview's touch controls (pinch to zoom, tap to focus with the focus frame).
trv_module(videorenderviewoperate
  DIRS Video/VideoModule/TRVVideoModule/TRVRenderView
  DEPS trv_videomoduleparactx trv_platform_ui trv_platform_dispatch)
