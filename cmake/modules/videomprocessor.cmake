# Video processing module: crop, colour conversion, preview and encode branches, mirroring and
# watermarks on OpenGL ES (below system version 12) or on Metal.
trv_module(videomprocessor
  RECURSE_DIRS Video/TRVVideoMProcessor
  DEPS trv_videobasic trv_pixelbufferyuv trv_platform_metal trv_platform_gpu trv_platform_ui trv_platform_opengles trv_platform_coremedia
       trv_platform_dispatch trv_foundation trv_companion)
