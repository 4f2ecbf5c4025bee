# The audio module: microphone capture, speaker playback, the offline mixers, background music,
# ear monitoring, call recording and monitors.
trv_module(audiomodule
  FILES
    Audio/TRVAudioModule/TRVAudioModuleUtil.cpp
    Audio/TRVAudioModule/TRVRingBuffer.cpp
    Audio/TRVAudioModule/TRVAudioSession.cpp
    Audio/TRVAudioModule/TRVAudioMixerInput.cpp
    Audio/TRVAudioModule/TRVAudioMixerInputs.cpp
    Audio/TRVAudioModule/TRVAudioMixerManager.cpp
    Audio/TRVAudioModule/TRVAudioCaptureInput.cpp
    Audio/TRVAudioModule/TRVAudioPlaybackOutput.cpp
    Audio/TRVAudioModule/TRVAudioFormatConvert.cpp
    Audio/TRVAudioModule/TRVAudioCPManager.cpp
    Audio/TRVAudioModule/TRVAudioMicrophoneInput.cpp
    Audio/TRVAudioModule/TRVAudioFileWriter.cpp
    Audio/TRVAudioModule/TRVAudioCallRecord.cpp
    Audio/TRVAudioModule/TRVAudioFileReaderInput.cpp
    Audio/TRVAudioModule/TRVAudioTimer.cpp
    Audio/TRVAudioModule/TRVAudioLoopMonitor.cpp
    Audio/TRVAudioModule/TRVAudioManager.cpp
  DEPS trv_audiomoduleparactx trv_platform_audiotoolbox trv_platform_avfoundation trv_foundation
       trv_platform_dispatch)
