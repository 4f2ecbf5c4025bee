# GPU-side platform stand-ins: Core Video GL texture caches, GLKit texture loading, image
# decoding (CGImage/UIImage), bitmap contexts and the media clock.
trv_module(platform_gpu
  FILES
    Platform/CoreVideo/CVOpenGLESTextureCache.cpp
    Platform/CoreGraphics/CGImage.cpp
    Platform/CoreGraphics/CGContext.cpp
    Platform/UIKit/UIImage.cpp
    Platform/GLKit/GLKTextureLoader.cpp
    Platform/QuartzCore/CACurrentMediaTime.cpp
  DEPS trv_platform_opengles trv_platform_coremedia trv_platform_dispatch trv_foundation $<BUILD_INTERFACE:TRV::libyuv> $<INSTALL_INTERFACE:${LIBYUV_LIBRARY}> PNG::PNG JPEG::JPEG)
