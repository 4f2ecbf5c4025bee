trv_module(qzconfig
  FILES
    QZMediaCapture/QZLiveStreamingParaCtxConfiguration.cpp
    QZMediaCapture/QZVideoParaCtxConfiguration.cpp
    QZMediaCapture/QZAudioParaCtxConfiguration.cpp
    QZCommon/QZSwitchClassify.cpp
    QZCommon/QZMediaCaptureUtils.cpp
    Video/VideoModule/TRVVideoModule/TRVVideoModuleParaCtx.cpp
    Video/VideoModule/TRVVideoModule/TRVVideoModuleUtil.cpp
    Audio/TRVAudioModule/TRVAudioModuleParamContext.cpp
  DEPS trv_platform_dispatch trv_foundation trv_companion trv_platform_coremedia)
