# AVFoundation stand-in: asset reader for local movie files on libavformat/libavcodec/libswscale.
trv_module(platform_avfoundation
  FILES
    Platform/AVFoundation/AVMovieFile.cpp
    Platform/AVFoundation/AVAsset.cpp
    Platform/AVFoundation/AVAssetReader.cpp
    Platform/AVFoundation/AVAudioSession.cpp
  DEPS trv_platform_coremedia trv_foundation PkgConfig::FFMPEG)
