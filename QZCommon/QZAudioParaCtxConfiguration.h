#pragma once
// Audio half of a push configuration. Plain values: the application builds it before the capture
// object is made; the facade reads the same object for the whole push.

#include <cstdint>
#include <memory>

class QZAudioParaCtxConfiguration {
public:
    // A configuration with the only values the parameter check accepts.
    static std::shared_ptr<QZAudioParaCtxConfiguration> defaultAudioConfiguration();

    int64_t samplerate = 0;            // Hz
    int64_t numOfChannels = 0;
    int64_t frameSize = 0;             // samples per encoded frame
    int64_t bitrate = 0;               // bits per second
    bool isUseExternalCapture = false; // the application feeds PCM instead of the microphone
    bool isUseAudioPreProcess = false; // voice-processing capture
};
