# The audio module's parameter context, which the switches set.
trv_module(audiomoduleparactx
  FILES
    Audio/TRVAudioModule/TRVAudioModuleParamContext.cpp
  DEPS trv_platform_dispatch trv_foundation trv_companion)
