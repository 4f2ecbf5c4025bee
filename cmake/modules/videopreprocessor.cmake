# The GPU filter stage on the image graph: camera node, beauty, look-up and adjustment filters,
# the pixel-buffer sinks, the filter processors and their geometry helpers.
trv_module(videopreprocessor
  RECURSE_DIRS Video/VideoProcessorA
  DEPS trv_imagegraph trv_videomprocessor trv_platform_gpu trv_platform_ui trv_platform_coremedia trv_platform_dispatch trv_foundation)
include(GNUInstallDirs)
target_compile_definitions(trv_videopreprocessor PRIVATE
  TRV_FILTER_BUNDLE_INSTALL_DIR="${CMAKE_INSTALL_FULL_DATADIR}/TRVLiveStreaming/TRVVideoFilter.bundle"
  TRV_FILTER_BUNDLE_BUILD_DIR="${PROJECT_BINARY_DIR}/TRVVideoFilter.bundle")
