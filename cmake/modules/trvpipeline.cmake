# The capture-encode-send pipeline: the send loop and the pipeline managers. A module of its own
# because the send loop needs the SEI manager, which itself builds on trv_trvcoder.
trv_module(trvpipeline
  FILES
    TRVCoder/TRVAVSendManager.cpp
    TRVCoder/TRVLiveStreamingParaReader.cpp
    TRVCoder/TRVAudioCESManager.cpp
    TRVCoder/TRVAudioFrameClock.cpp
    TRVCoder/TRVAVCoderUtil.cpp
  DEPS trv_trvcoder trv_trvavcoder trv_sei trv_livestreaming trv_qzconfig trv_foundation trv_platform_dispatch
       trv_platform_coremedia trv_platform_gpu trv_platform_ui trv_companion)
