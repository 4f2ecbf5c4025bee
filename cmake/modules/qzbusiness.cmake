# Push-address dispatch, CDN strategy, origin tests and the service texts.
trv_module(qzbusiness
  FILES
    QZBusiness/QZCDNStrategy.cpp
    QZBusiness/QZConvertCDNType.cpp
    QZBusiness/QZDispatchManager.cpp
    QZBusiness/QZLogMask.cpp
    QZBusiness/QZServiceText.cpp
  DEPS trv_qzcommon_util trv_foundation trv_foundation_http trv_companion trv_platform_ui trv_platform_dispatch
       ZLIB::ZLIB nlohmann_json::nlohmann_json)
