# The video pipeline manager: capture hop, encode loop and encoder rebuilds. It hands encoded
# frames to the send manager, so it builds on the pipeline module.
trv_module(trvvideopipeline
  FILES
    TRVCoder/TRVVideoCESManager.cpp
  DEPS trv_trvpipeline trv_trvcoder trv_trvavcoder trv_livestreaming trv_qzconfig trv_platform_gpu
       trv_platform_dispatch trv_companion)
