# Reporting and logging services: log files and the log database. Those who link it get the
# dispatch and statistics services too, which every user of the logs needs.
trv_module(qzservices
  FILES
    QZLog/QZDBManager.cpp
    QZLog/QZFileLog.cpp
  DEPS trv_qzbusiness trv_qzupdatestatistics trv_qzcommon_util trv_foundation trv_companion trv_platform_dispatch
       SQLite::SQLite3 ZLIB::ZLIB nlohmann_json::nlohmann_json)
