# AVFoundation capture stand-in: session, camera devices with their formats and controls, the
# video data output and its connection, and the preview layer. Pictures come from libavdevice:
# the machine's V4L2 camera, else lavfi's moving test source. libavdevice is loaded on first use
# (dlopen), not linked: pushes without a camera skip its many libraries at start-up.
trv_module(platform_avcapture
  FILES
    Platform/AVFoundation/AVCaptureDevice.cpp
    Platform/AVFoundation/AVCaptureDeviceControls.cpp
    Platform/AVFoundation/AVCaptureInput.cpp
    Platform/AVFoundation/AVCaptureOutput.cpp
    Platform/AVFoundation/AVCaptureSession.cpp
    Platform/AVFoundation/AVCaptureVideoPreviewLayer.cpp
    Platform/AVFoundation/AVCaptureFrameSource.cpp
    Platform/AVFoundation/AVCaptureFrameConverter.cpp
    Platform/AVFoundation/BilinearPlaneScaler.cpp
  DEPS trv_platform_avfoundation trv_platform_avauthorization trv_platform_coremedia trv_platform_dispatch trv_foundation PkgConfig::FFMPEG ${CMAKE_DL_LIBS}
       $<BUILD_INTERFACE:TRV::libyuv> $<INSTALL_INTERFACE:${LIBYUV_LIBRARY}>)
