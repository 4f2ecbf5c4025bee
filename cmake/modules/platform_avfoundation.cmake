# AVFoundation stand-in: asset reader for local movie files on libavformat/libavcodec/libswscale.
trv_module(platform_avfoundation
  FILES
    Platform/AVFoundation/AVMovieFile.cpp
    Platform/AVFoundation/AVAsset.cpp
    Platform/AVFoundation/AVAssetReader.cpp
    Platform/AVFoundation/AVAudioSession.cpp
    Platform/AVFoundation/YUVRangeConverter.cpp
  DEPS trv_platform_coremedia trv_foundation PkgConfig::FFMPEG)
# The range change's per-sample loop is meant to become vector code (-O2 alone leaves it scalar).
set_source_files_properties(${CMAKE_SOURCE_DIR}/Platform/AVFoundation/YUVRangeConverter.cpp PROPERTIES COMPILE_OPTIONS -ftree-vectorize)
