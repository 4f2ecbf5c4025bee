# The libyuv pixel-buffer conversions the video converters share.
trv_module(pixelbufferyuv
  FILES TRVBasicModuleFramework/TRVPixelBufferYUV.cpp
  DEPS trv_platform_coremedia $<BUILD_INTERFACE:TRV::libyuv> $<INSTALL_INTERFACE:${LIBYUV_LIBRARY}>)
