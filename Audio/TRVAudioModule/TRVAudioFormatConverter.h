#pragma once
// Converts one PCM buffer list between two stream descriptions on the calling thread and hands
// the result to a completion before returning. Equal descriptions are only copied.

#include <cstdint>
#include <functional>
#include <vector>

#include "Platform/AudioToolbox/AudioConverter.h"

class TRVAudioFormatConverter {
public:
    static constexpr uint32_t kBlockBytes = 64000;
    // The list is valid only during the call.
    using Completion = std::function<void(AudioBufferList& list, uint32_t frames)>;

    // Never fails: a converter that cannot be made leaves every conversion without a result.
    TRVAudioFormatConverter(const AudioStreamBasicDescription& input, const AudioStreamBasicDescription& output);
    ~TRVAudioFormatConverter();
    TRVAudioFormatConverter(const TRVAudioFormatConverter&) = delete;
    TRVAudioFormatConverter& operator=(const TRVAudioFormatConverter&) = delete;

    // A pass-through buffer larger than the 64000-byte block is handed over in block-sized pieces
    // of whole frames. Each input frame reaches the converter once; a conversion gives at most
    // frames × factor per completion call and calls it again when the resampler had output in hand.
    void convert(const AudioBufferList& list, uint32_t frames, const Completion& completion);

    const AudioStreamBasicDescription& inputFormat() const { return inputFormat_; }
    const AudioStreamBasicDescription& outputFormat() const { return outputFormat_; }
    bool passThrough() const { return passThrough_; }
    bool hasConverter() const { return converter_ != nullptr; }
    float samplesFactor() const { return samplesFactor_; }

private:
    // The input step's answer once the caller's frames are all taken.
    static constexpr OSStatus kNoMoreInput = 1;
    struct InputCursor;
    static OSStatus convertProc(AudioConverterRef converter, UInt32* ioPackets, AudioBufferList* ioData,
                                AudioStreamPacketDescription** outDescriptions, void* userData);

    const AudioStreamBasicDescription inputFormat_;
    const AudioStreamBasicDescription outputFormat_;
    bool passThrough_ = false;
    float samplesFactor_ = 0.0f;
    AudioConverterRef converter_ = nullptr;
    std::vector<uint8_t> convertedData_;
};
