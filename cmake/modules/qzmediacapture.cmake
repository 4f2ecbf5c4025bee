# The capture object: construction, push start, stop and release, media callbacks and recording,
# statistics and custom data.
trv_module(qzmediacapture
  FILES
    QZMediaCapture/QZStatisticsObject.cpp
    QZMediaCapture/QZLivePushClaim.cpp
    QZMediaCapture/QZMediaCapture.cpp
    QZMediaCapture/QZMediaCapture+Start.cpp
    QZMediaCapture/QZMediaCapture+Stop.cpp
    QZMediaCapture/QZMediaCapture+Media.cpp
    QZMediaCapture/QZMediaCapture+Statistics.cpp
  DEPS trv_qzconfig trv_trvpipeline trv_trvvideopipeline trv_trvcoder trv_sei trv_livestreaming trv_qzservices trv_qzcommon_util
       trv_audiomodule trv_videomodule trv_videobasic trv_platform_avauthorization trv_companion trv_foundation
       trv_platform_dispatch trv_platform_coremedia nlohmann_json::nlohmann_json)
