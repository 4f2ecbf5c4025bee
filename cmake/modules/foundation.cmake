trv_module(foundation
  FILES
    Platform/Foundation/NSNotificationCenter.cpp
    Platform/Foundation/NSUserDefaults.cpp
    Platform/Foundation/NSBundle.cpp
    Platform/Foundation/NSPathUtilities.cpp
    Platform/Foundation/NSRegularFile.cpp
    Platform/Foundation/NSLog.cpp
  DEPS trv_platform_dispatch nlohmann_json::nlohmann_json)
