# Video module: the video manager (over the GPU filter stage), its capture context and inputs
# (camera, external, movie and raw YUV files) with the input mix manager.
trv_module(videomodule
  FILES
    Video/VideoModule/TRVVideoModule/TRVVideoModuleUtil+Capture.cpp
    Video/VideoModule/TRVVideoModule/TRVVideoModuleUtil+Filter.cpp
    Video/VideoModule/TRVVideoModule/TRVVideoManager.cpp
    Video/VideoModule/TRVVideoModule/TRVFrameRateGate.cpp
    Video/VideoCaptureA/TRVVideoCapture/TRVVideoParaCtx.cpp
    Video/VideoCaptureA/TRVVideoCapture/TRVVideoCaptureUtil.cpp
    Video/VideoCaptureA/TRVVideoCapture/TRVVideoSwitchClassify.cpp
    Video/VideoCaptureA/TRVVideoCapture/TRVVideoPreView.cpp
    Video/VideoCaptureA/TRVVideoCapture/TRVVideoCameraInput.cpp
    Video/VideoCaptureA/TRVVideoCapture/TRVVideoInput/TRVVideoInput.cpp
    Video/VideoCaptureA/TRVVideoCapture/TRVVideoInput/TRVVideoExternalInput.cpp
    Video/VideoCaptureA/TRVVideoCapture/TRVVideoInput/TRVVideoFileInputBase.cpp
    Video/VideoCaptureA/TRVVideoCapture/TRVVideoInput/TRVVideoFileInput.cpp
    Video/VideoCaptureA/TRVVideoCapture/TRVVideoInput/TRVVideoYuvFileInput.cpp
    Video/VideoCaptureA/TRVVideoCapture/TRVVideoInput/TRVVideoInputYUVConverter.cpp
    Video/VideoCaptureA/TRVVideoCapture/TRVVideoInput/TRVVideoInputMixManager.cpp
  DEPS trv_videomoduleparactx trv_videomprocessor trv_videopreprocessor trv_videorenderviewoperate trv_videorender trv_platform_avfoundation trv_platform_avcapture trv_platform_ui trv_platform_gpu trv_platform_coremedia trv_platform_dispatch trv_foundation
       trv_companion trv_pixelbufferyuv $<BUILD_INTERFACE:TRV::libyuv> $<INSTALL_INTERFACE:${LIBYUV_LIBRARY}>)
