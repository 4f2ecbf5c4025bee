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
    TRVBasicModuleFramework/TRVLocationManager.cpp
    TRVBasicModuleFramework/TRVDiagnoseCommand.cpp
    TRVBasicModuleFramework/TRVProbeProcess.cpp
    TRVBasicModuleFramework/TRVNetworkDiagnoser.cpp
    TRVBasicModuleFramework/TRVMp4Recorder.cpp
    TRVBasicModuleFramework/TRVSpeedUploadManager.cpp
  DEPS trv_platform_dispatch trv_foundation spdlog::spdlog nlohmann_json::nlohmann_json PkgConfig::NETTLE
       trv_platform_coremedia trv_platform_ffmpeg PkgConfig::FFMPEG trv_rtmp)
