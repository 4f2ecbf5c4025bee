# The push configuration classes and the switches derived from them: below both the facade and
# the coder pipeline, which include them.
trv_module(qzconfig
  FILES
    QZCommon/QZLiveStreamingParaCtxConfiguration.cpp
    QZCommon/QZVideoParaCtxConfiguration.cpp
    QZCommon/QZAudioParaCtxConfiguration.cpp
    QZCommon/QZSwitchClassify.cpp
    QZCommon/QZMediaCaptureUtils.cpp
  DEPS trv_videomoduleparactx trv_audiomoduleparactx trv_platform_dispatch trv_foundation trv_companion
       trv_platform_coremedia)
