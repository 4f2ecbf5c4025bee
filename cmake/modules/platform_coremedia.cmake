# Core Media, Core Video and core audio type stand-ins.
trv_module(platform_coremedia
  FILES
    Platform/AudioToolbox/CoreAudioTypes.cpp
    Platform/CoreVideo/CVPixelBuffer.cpp
    Platform/CoreVideo/CVPixelBufferPool.cpp
    Platform/CoreMedia/CMTime.cpp
    Platform/CoreMedia/CMBlockBuffer.cpp
    Platform/CoreMedia/CMFormatDescription.cpp
    Platform/CoreMedia/CMSampleBuffer.cpp)
