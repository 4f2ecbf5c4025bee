# AudioToolbox stand-ins: audio converters (PCM on libswresample, AAC on libavcodec), audio
# devices (virtual, PulseAudio), I/O (voice processing on webrtc-audio-processing), converter, mixer and generic output units and graphs, and
# extended audio files on libavformat; audio file stream parsing and MP3/AAC decoding.
trv_module(platform_audiotoolbox
  FILES
    Platform/AudioToolbox/AudioConverter.cpp
    Platform/AudioToolbox/PcmResampler.cpp
    Platform/AudioToolbox/AudioDevice.cpp
    Platform/AudioToolbox/AudioUnit.cpp
    Platform/AudioToolbox/VoiceProcessor.cpp
    Platform/AudioToolbox/ExtendedAudioFile.cpp
    Platform/AudioToolbox/AudioFileStream.cpp
    Platform/AudioToolbox/AudioPacketDecoder.cpp
  DEPS trv_platform_ffmpeg trv_platform_coremedia trv_platform_dispatch trv_foundation PkgConfig::FFMPEG PkgConfig::PULSE
       PkgConfig::WEBRTC_APM)
