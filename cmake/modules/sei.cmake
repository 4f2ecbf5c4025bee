# The SEI unit builder stands alone so that the engine does not pull in the pipeline.
trv_module(seigenerator
  FILES
    SEIgenerator/SEIgenerator.cpp
    SEIgenerator/base64.cpp
  DEPS OpenSSL::Crypto)
trv_module(sei
  FILES
    TRVCoder/TRVSEIManager.cpp
  DEPS trv_seigenerator trv_platform_dispatch trv_companion trv_trvcoder nlohmann_json::nlohmann_json)
