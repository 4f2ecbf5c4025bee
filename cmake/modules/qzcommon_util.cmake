trv_module(qzcommon_util
  FILES
    QZCommon/BaseUtil/NSString+QZUtil.cpp
    QZCommon/BaseUtil/NSData+QZGzip.cpp
    QZCommon/BaseUtil/QZUrlMask.cpp
    QZCommon/DataStore/QZStore.cpp
    QZCommon/DataStore/QZDataSetting.cpp
    QZCommon/QZTimer.cpp
  DEPS trv_qzmacro trv_foundation trv_platform_dispatch nlohmann_json::nlohmann_json PkgConfig::NETTLE ZLIB::ZLIB)
