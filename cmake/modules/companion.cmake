trv_module(companion
  FILES
    TRVBasicModuleFramework/TRVLogMessage.cpp
    TRVBasicModuleFramework/TRVLogFormatter.cpp
    TRVBasicModuleFramework/TRVAbstractLogger.cpp
    TRVBasicModuleFramework/TRVLogger.cpp
    TRVBasicModuleFramework/TRVConsoleLogger.cpp
    TRVBasicModuleFramework/TRVLogFileManager.cpp
    TRVBasicModuleFramework/TRVRollingFileSink.cpp
    TRVBasicModuleFramework/TRVFileLogger.cpp
    TRVBasicModuleFramework/TRVDTR.cpp
    TRVBasicModuleFramework/TRVNetAddress.cpp
    TRVBasicModuleFramework/TRVDeviceManager.cpp
    TRVBasicModuleFramework/TRVSocketConnect.cpp
  DEPS trv_platform_dispatch spdlog::spdlog nlohmann_json::nlohmann_json OpenSSL::Crypto)
