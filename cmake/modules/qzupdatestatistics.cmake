# Statistics and heartbeat reports.
trv_module(qzupdatestatistics
  FILES
    QZUpdateStaticts/QZUpdateStatistics.cpp
  DEPS trv_qzbusiness trv_qzcommon_util trv_foundation trv_foundation_http trv_companion trv_platform_ui
       trv_platform_dispatch ZLIB::ZLIB nlohmann_json::nlohmann_json)
