# Pieces the audio module holds beside its core for applications of the module: the synchronous
# format converter, custom PCM inputs, the raw-PCM music reader, remote music (the HTTP byte
# source on libcurl, the network stream decoder, the remote music reader and a small file
# writer), and the older self-contained capture and playback device.
trv_module(audioperiphery
  FILES
    Audio/TRVAudioModule/TRVAudioFormatConverter.cpp
    Audio/TRVAudioModule/TRVAudioCustomInput.cpp
    Audio/TRVAudioModule/TRVAudioPcmFileInput.cpp
    Audio/TRVAudioModule/TRVAudioLocalPcmFileReaderInput.cpp
    Audio/TRVAudioModule/TRVAudioHttpStream.cpp
    Audio/TRVAudioModule/TRVAudioStream.cpp
    Audio/TRVAudioModule/TRVAudioRemoteFileReaderInput.cpp
    Audio/TRVAudioModule/TRVAudioFileWriteStream.cpp
    Audio/TRVAudioModule/TRVAudioCaptureDevice.cpp
  DEPS trv_audiomodule trv_platform_audiotoolbox trv_platform_dispatch trv_foundation CURL::libcurl)
