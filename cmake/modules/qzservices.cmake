# Dispatch, reporting and logging services: push-address dispatch, origin tests, statistics and
# heartbeat reports, log files and the log database.
trv_module(qzservices
  FILES
    QZBusiness/QZCDNStrategy.cpp
    QZBusiness/QZConvertCDNType.cpp
    QZBusiness/QZDispatchManager.cpp
    QZBusiness/QZLogMask.cpp
    QZBusiness/QZServiceText.cpp
    QZLog/QZDBManager.cpp
    QZLog/QZFileLog.cpp
    QZUpdateStaticts/QZUpdateStatistics.cpp
  DEPS trv_qzcommon_util trv_foundation trv_foundation_http trv_companion trv_platform_ui trv_platform_dispatch
       SQLite::SQLite3 ZLIB::ZLIB nlohmann_json::nlohmann_json)
