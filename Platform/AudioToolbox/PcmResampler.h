#pragma once
// Sample-rate and channel-count conversion of 16-bit signed interleaved PCM on libswresample,
// shared by the format converter unit and the PCM audio converter. Equal formats copy.

#include <cstdint>
#include <memory>

#include "Platform/AudioToolbox/CoreAudioTypes.h"

struct SwrContext;

class PcmResampler {
public:
    // Null when either side is not 16-bit signed packed interleaved PCM or libswresample refuses.
    static std::unique_ptr<PcmResampler> make(const AudioStreamBasicDescription& in,
                                              const AudioStreamBasicDescription& out);
    ~PcmResampler();
    PcmResampler(const PcmResampler&) = delete;
    PcmResampler& operator=(const PcmResampler&) = delete;

    // Input frames that yield about `outFrames` output frames beyond what is already buffered.
    uint32_t inputFramesFor(uint32_t outFrames) const;
    // Feeds `inFrames` frames (may be 0) and writes up to `outCapacity` frames; answers the frames
    // written (what does not fit stays buffered for the next call), or -1 on a library error.
    int convert(const int16_t* in, uint32_t inFrames, int16_t* out, uint32_t outCapacity);
    bool passThrough() const { return !swr_; }

private:
    PcmResampler() = default;
    SwrContext* swr_ = nullptr;
    double ratio_ = 1.0;  // output rate / input rate
    uint32_t inChannels_ = 1;
    uint32_t outChannels_ = 1;
};

// True for 16-bit signed, packed, interleaved, native-endian linear PCM of 1 to 8 channels.
bool PcmIsInt16Interleaved(const AudioStreamBasicDescription& d);
