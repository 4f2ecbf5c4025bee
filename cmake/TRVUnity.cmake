# trv_unity(<target>): with TRV_UNITY on, compiles the target's C++ sources in batches of
# TRV_UNITY_BATCH files, each batch one generated file that includes its members. The sanitizer and
# clang trees build much faster so (the headers and their templates are compiled once a batch).
# CMake's own unity build writes absolute paths into its files, which would give every checkout its
# own compiler-cache entries: these files name the members relative to the repository root, which is
# on every target's include path.
option(TRV_UNITY "Compile each library module and test suite in batches of sources" OFF)
set(TRV_UNITY_BATCH 8 CACHE STRING "Sources per batch in a TRV_UNITY build")
# Sources compiled on their own: their file-local names clash with a neighbour's, or they include a
# third-party header whose names a neighbour's header takes.
set(TRV_UNITY_ALONE
  Audio/TRVAudioModule/TRVAudioCaptureInput.cpp
  Audio/TRVAudioModule/TRVAudioCPManager.cpp
  Platform/AudioToolbox/ExtendedAudioFile.cpp
  TRVBasicModuleFramework/TRVProbeProcess.cpp
  Audio/TRVAudioModule/TRVAudioCaptureDevice.cpp
  Audio/TRVAudioModule/TRVAudioFileReaderInput.cpp
  Audio/TRVAudioModule/TRVAudioLocalPcmFileReaderInput.cpp
  Audio/TRVAudioModule/TRVAudioMixerManager.cpp
  Audio/TRVAudioModule/TRVAudioPlaybackOutput.cpp
  Platform/AVFoundation/AVCaptureFrameConverter.cpp
  Platform/AVFoundation/BilinearPlaneScaler.cpp
  TRVCoder/TRVVideoCESManager.cpp
  Video/TRVVideoBasic/Common/TRVPixelBuffer.cpp
  Video/TRVVideoMProcessor/OpenGL/Operation/TRVMPFramebuffer.cpp
  Platform/AVFoundation/AVCaptureFrameSource.cpp
  Platform/AudioToolbox/AudioFileStream.cpp
  Platform/AudioToolbox/AudioPacketDecoder.cpp
  QZBusiness/QZDispatchManager.cpp
  TRVBasicModuleFramework/TRVDiagnoseCommand.cpp
  TRVCoder/TRVAudioCESManager.cpp
  Video/TRVVideoBasic/Common/TRVOpenGLTexture.cpp
  Video/TRVVideoMProcessor/OpenGL/Operation/TRVGLFBORender.cpp
  Video/VideoCaptureA/TRVVideoCapture/TRVVideoInput/TRVVideoYuvFileInput.cpp
  Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoCrop/TRVVideoCrop.cpp
  Video/VideoProcessorA/TRVVideoPreProcessor/TRVCPUFilter/TRVCPUFilterSpans512.cpp
  tests/AudioModule/AudioFileTest.cpp
  tests/AudioPeriphery/RemoteMusicTest.cpp
  tests/Platform_AVCapture/AVCaptureDeviceControlsTest.cpp
  tests/QZMediaCapture/QZMediaCaptureCameraHooksTest.cpp
  tests/QZMediaCapture/QZMediaCapturePictureTest.cpp
  tests/QZServices/QZCDNStrategyTest.cpp
  tests/TRVVideoBasic/TRVVideoYUVConverterTest.cpp
  tests/TRVVideoMProcessor/MetalKitTest.cpp
  tests/e2e/PipelineAVE2ETest.cpp
  tests/Platform_AVCapture/AVCaptureFrameConverterTest.cpp
  tests/QZServices/QZUpdateStatisticsTest.cpp
)

function(trv_unity target)
  if(NOT TRV_UNITY)
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(batchable "")
  set(kept "")
  foreach(src IN LISTS srcs)
    if(NOT IS_ABSOLUTE ${src})
      set(src ${dir}/${src})
    endif()
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    if(src MATCHES "\\.cpp$" AND NOT rel MATCHES "^\\.\\." AND NOT rel IN_LIST TRV_UNITY_ALONE)
      list(APPEND batchable ${rel})
    else()
      list(APPEND kept ${src})
    endif()
  endforeach()
  list(LENGTH batchable count)
  if(count LESS 2)
    return()
  endif()
  set(generated "")
  set(content "")
  set(n 0)
  set(i 0)
  foreach(rel IN LISTS batchable)
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR n "${n} + 1")
    if(n EQUAL TRV_UNITY_BATCH)
      set(file ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${i}.cpp)
      file(CONFIGURE OUTPUT ${file} CONTENT "${content}")
      list(APPEND generated ${file})
      set(content "")
      set(n 0)
      math(EXPR i "${i} + 1")
    endif()
  endforeach()
  if(n GREATER 0)
    set(file ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${i}.cpp)
    file(CONFIGURE OUTPUT ${file} CONTENT "${content}")
    list(APPEND generated ${file})
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${generated} ${kept})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  # gcc takes a class in an included source for one in a header and warns when it holds a type of
  # its file's anonymous namespace: harmless here, each source is compiled once.
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-subobject-linkage>)
endfunction()
