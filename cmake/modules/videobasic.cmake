# Video basics: frame buffers, YUV conversion, GL devices and shaders, quad geometry.
trv_module(videobasic
  RECURSE_DIRS Video/TRVVideoBasic
  DEPS trv_pixelbufferyuv trv_platform_metal trv_platform_gpu trv_platform_opengles trv_platform_coremedia trv_platform_dispatch trv_foundation $<BUILD_INTERFACE:TRV::libyuv> $<INSTALL_INTERFACE:${LIBYUV_LIBRARY}>)
