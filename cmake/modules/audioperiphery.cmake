# Pieces the audio module holds beside its core for applications of the module: the synchronous
# format converter, custom PCM inputs, the raw-PCM music reader and the HTTP byte source of
# network music (libcurl), and the older self-contained capture and playback device.
trv_module(audioperiphery
  FILES
    Audio/TRVAudioModule/TRVAudioFormatConverter.cpp
    Audio/TRVAudioModule/TRVAudioCustomInput.cpp
    Audio/TRVAudioModule/TRVAudioPcmFileInput.cpp
    Audio/TRVAudioModule/TRVAudioLocalPcmFileReaderInput.cpp
    Audio/TRVAudioModule/TRVAudioHttpStream.cpp
    Audio/TRVAudioModule/TRVAudioCaptureDevice.cpp
  DEPS trv_audiomodule trv_platform_audiotoolbox trv_platform_dispatch trv_foundation CURL::libcurl)
