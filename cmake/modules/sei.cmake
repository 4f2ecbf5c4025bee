trv_module(sei
  FILES
    SEIgenerator/SEIgenerator.cpp
    SEIgenerator/base64.cpp
    TRVCoder/TRVSEIManager.cpp
  DEPS trv_platform_dispatch trv_companion trv_trvcoder OpenSSL::Crypto nlohmann_json::nlohmann_json)
