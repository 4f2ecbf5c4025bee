trv_module(trvcoder
  FILES
    TRVCoder/TRVBufferQueue.cpp
    TRVCoder/TRVAVBaseTimer.cpp
    TRVCoder/TRVMonitorDataTransfer.cpp
  DEPS trv_trvavcoder trv_platform_dispatch trv_companion)
