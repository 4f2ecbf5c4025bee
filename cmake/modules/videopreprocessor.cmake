# The GPU filter stage on the image graph: camera node, beauty, look-up and adjustment filters,
# the pixel-buffer sinks, the filter processors and their geometry helpers.
trv_module(videopreprocessor
  RECURSE_DIRS Video/VideoProcessorA
  DEPS trv_imagegraph trv_videomprocessor trv_pixelbufferyuv trv_platform_gpu trv_platform_ui trv_platform_coremedia trv_platform_dispatch trv_foundation
       $<BUILD_INTERFACE:TRV::libyuv> $<INSTALL_INTERFACE:${LIBYUV_LIBRARY}>)
include(GNUInstallDirs)
target_compile_definitions(trv_videopreprocessor PRIVATE
  TRV_FILTER_BUNDLE_INSTALL_DIR="${CMAKE_INSTALL_FULL_LIBDIR}/TRVVideoFilter.bundle"
  TRV_FILTER_BUNDLE_BUILD_DIR="${PROJECT_BINARY_DIR}/TRVVideoFilter.bundle")
# The filter bundle's look-up tables, made at build time by our own tool and installed beside
# the library.
add_executable(trv_make_filter_luts ${PROJECT_SOURCE_DIR}/scripts/make_filter_luts.cpp)
target_compile_options(trv_make_filter_luts PRIVATE ${TRV_WARNINGS})
target_link_libraries(trv_make_filter_luts PRIVATE PNG::PNG JPEG::JPEG)
set(TRV_FILTER_BUNDLE_FILES
  ${PROJECT_BINARY_DIR}/TRVVideoFilter.bundle/lookup_velorin.png
  ${PROJECT_BINARY_DIR}/TRVVideoFilter.bundle/meiyan1.jpg
  ${PROJECT_BINARY_DIR}/TRVVideoFilter.bundle/meiyan2.jpg)
add_custom_command(OUTPUT ${TRV_FILTER_BUNDLE_FILES}
  COMMAND trv_make_filter_luts ${PROJECT_BINARY_DIR}/TRVVideoFilter.bundle
  DEPENDS trv_make_filter_luts
  COMMENT "Making the filter bundle's look-up tables")
add_custom_target(trv_filter_bundle ALL DEPENDS ${TRV_FILTER_BUNDLE_FILES})
add_dependencies(trv_videopreprocessor trv_filter_bundle)
install(FILES ${TRV_FILTER_BUNDLE_FILES} DESTINATION ${CMAKE_INSTALL_LIBDIR}/TRVVideoFilter.bundle)
# The CPU kernels' square roots vectorise only without errno.
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/Video/VideoProcessorA/TRVVideoPreProcessor/TRVCPUFilter/TRVCPUFilterKernels.cpp
  ${PROJECT_SOURCE_DIR}/Video/VideoProcessorA/TRVVideoPreProcessor/TRVCPUFilter/TRVCPUFilterSpans.cpp
  TARGET_DIRECTORY trv_videopreprocessor
  PROPERTIES COMPILE_OPTIONS "-fno-math-errno;-O3;-ffp-contract=off")
# The sixteen-wide copies must not fuse a multiply and an add (AVX-512 would let the compiler do
# it): the programs round each step. Compiled alone, so that a batch of sources keeps the option.
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/Video/VideoProcessorA/TRVVideoPreProcessor/TRVCPUFilter/TRVCPUFilterSpans512.cpp
  TARGET_DIRECTORY trv_videopreprocessor
  PROPERTIES COMPILE_OPTIONS "-fno-math-errno;-O3;-ffp-contract=off")
