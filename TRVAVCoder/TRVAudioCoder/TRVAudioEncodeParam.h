#pragma once
// Configuration of an audio encoder.

#include <cstdint>

struct TRVAudioEncodeParam {
    int64_t samplerate = 0;
    int64_t numOfChannels = 0;
    int64_t frameSize = 0;  // bytes of PCM handed to the codec per call
    int64_t bitrate = 0;    // bit/s
    bool isUseHwEncoder = false;
};
