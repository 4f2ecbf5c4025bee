#pragma once
// Turns what the capture unit delivers into the module's capture format. Equal formats are only
// copied, at once on the calling thread; otherwise the capture thread feeds a ring and one
// operation at a time converts on the queue "trv.audio.process.queue".

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Audio/TRVAudioModule/TRVRingBuffer.h"
#include "Platform/AudioToolbox/AudioConverter.h"
#include "Platform/Dispatch/Dispatch.h"

class TRVAudioFormatConvert {
public:
    static constexpr uint32_t kBlockBytes = 64000;
    using Completion = std::function<void(AudioBufferList& list, uint32_t frames)>;

    TRVAudioFormatConvert(const AudioStreamBasicDescription& input, const AudioStreamBasicDescription& output);
    ~TRVAudioFormatConvert();
    TRVAudioFormatConvert(const TRVAudioFormatConvert&) = delete;
    TRVAudioFormatConvert& operator=(const TRVAudioFormatConvert&) = delete;

    // The completion receives the buffer in the output format, at once or later. A buffer larger
    // than the 64000-byte block is handed over in block-sized pieces of whole frames.
    void convert(const AudioBufferList& list, uint32_t frames, const Completion& completion);

    // The pass-through copy: the frames the first buffer holds (at most `frames`) go to the
    // completion as copies in `block`, in pieces of whole frames that fit it.
    static void copyThrough(const AudioBuffer& first, uint32_t frames, uint32_t bytesPerFrame,
                            std::vector<uint8_t>& block, const Completion& completion);

    const AudioStreamBasicDescription& inputFormat() const { return inputFormat_; }
    const AudioStreamBasicDescription& outputFormat() const { return outputFormat_; }
    bool passThrough() const { return passThrough_; }
    bool hasConverter() const { return converter_ != nullptr; }
    float samplesFactor() const { return samplesFactor_; }

private:
    struct Operation;
    void runOperation(uint32_t frames, const Completion& completion);
    static OSStatus inputProc(AudioConverterRef converter, UInt32* ioPackets, AudioBufferList* ioData,
                              AudioStreamPacketDescription** outDescriptions, void* userData);

    const AudioStreamBasicDescription inputFormat_;
    const AudioStreamBasicDescription outputFormat_;
    bool passThrough_ = false;
    float samplesFactor_ = 1.0f;
    AudioConverterRef converter_ = nullptr;
    std::unique_ptr<TRVRingBuffer> circularBuffer_;
    std::vector<uint8_t> convertCallbackData_;
    std::vector<uint8_t> convertedData_;
    dispatch_queue_t processQueue_;
    std::shared_ptr<std::atomic<bool>> cancelled_;
};
