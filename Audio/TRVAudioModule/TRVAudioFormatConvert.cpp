/*
 * Converts capture buffers to an output description. When the descriptions match, buffers are
 * copied straight through. Otherwise their bytes go into a ring buffer and the platform converter
 * runs on a serial dispatch queue. convert stores a block and schedules runOperation, which pulls
 * from the ring through inputProc until that block's output target is filled or input runs dry,
 * handing each piece to the completion. A shared cancellation flag lets the destructor drop queued
 * work while waiting for the one running.
 */
#include "Audio/TRVAudioModule/TRVAudioFormatConvert.h"

#include <algorithm>
#include <cstring>

#include "Audio/TRVAudioModule/TRVAudioModuleUtil.h"

TRVAudioFormatConvert::TRVAudioFormatConvert(const AudioStreamBasicDescription& input,
                                             const AudioStreamBasicDescription& output)
    : inputFormat_(input), outputFormat_(output), convertedData_(kBlockBytes, 0),
      cancelled_(std::make_shared<std::atomic<bool>>(false)) {
    // Equal formats need no converter, ring or queue; those members stay empty and convert copies
    // on the calling thread.
    passThrough_ = TRVAudioModuleUtil::isSameAudioFormat(input, output);
    if (passThrough_) return;
    if (AudioConverterNew(&inputFormat_, &outputFormat_, &converter_) != noErr) {
        converter_ = nullptr;
        return;
    }
    // The factor scales input frames to expected output frames: 48000 Hz in and 44100 Hz out gives
    // 0.91875, so 480 input frames target 441 output frames.
    samplesFactor_ = static_cast<float>(output.mSampleRate / input.mSampleRate);
    circularBuffer_ = std::make_unique<TRVRingBuffer>();
    TRVRingBufferInit(circularBuffer_.get(), static_cast<int32_t>(kBlockBytes), sizeof(TRVRingBuffer));
    convertCallbackData_.assign(kBlockBytes, 0);
    processQueue_ = dispatch_queue_create("trv.audio.process.queue");
}

TRVAudioFormatConvert::~TRVAudioFormatConvert() {
    if (processQueue_) {
        // Pending operations are dropped; the running one is waited for.
        cancelled_->store(true);
        // The queue is serial, so this empty block runs only after everything queued before it;
        // the ring and converter are freed once no operation uses them.
        dispatch_sync(processQueue_, [] {});
    }
    if (circularBuffer_) TRVRingBufferCleanup(circularBuffer_.get());
    if (converter_) AudioConverterDispose(converter_);
}

void TRVAudioFormatConvert::convert(const AudioBufferList& list, uint32_t frames, const Completion& completion) {
    if (list.mBuffers.empty() || !completion) return;
    const AudioBuffer& first = list.mBuffers.front();
    if (!first.mData) return;
    const uint32_t bytesPerFrame = std::max<uint32_t>(inputFormat_.mBytesPerFrame, 1);
    if (passThrough_) return copyThrough(first, frames, bytesPerFrame, convertedData_, completion);
    // The frame count cannot claim more than the buffer holds.
    frames = std::min(frames, first.mDataByteSize / bytesPerFrame);
    if (!converter_) return;
    const uint32_t bytes = frames * bytesPerFrame;
    // When the ring refuses the block, it is dropped with no completion call and no operation
    // queued.
    if (!TRVRingBufferStoreAll(circularBuffer_.get(), first.mData, bytes)) return;
    // The lambda holds its own reference to the flag, so reading it never depends on the converter
    // object still existing.
    auto cancelled = cancelled_;
    dispatch_async(processQueue_, [this, cancelled, frames, completion] {
        if (!cancelled->load()) runOperation(frames, completion);
    });
}

void TRVAudioFormatConvert::copyThrough(const AudioBuffer& first, uint32_t frames, uint32_t bytesPerFrame,
                                        std::vector<uint8_t>& block, const Completion& completion) {
    if (!first.mData || !completion || bytesPerFrame == 0) return;
    // With 4-byte frames and the 64000-byte block, 16000 frames fit, so 40000 frames go out as
    // pieces of 16000, 16000 and 8000.
    const auto blockFrames = static_cast<uint32_t>(block.size()) / bytesPerFrame;
    if (blockFrames == 0) return;
    const uint32_t total = std::min(frames, first.mDataByteSize / bytesPerFrame);
    const auto* src = static_cast<const uint8_t*>(first.mData);
    for (uint32_t done = 0; done < total;) {
        const uint32_t n = std::min(blockFrames, total - done);
        const uint32_t bytes = n * bytesPerFrame;
        std::memcpy(block.data(), src + static_cast<size_t>(done) * bytesPerFrame, bytes);
        // Each piece reuses the same block, so the completion must consume or copy it before
        // returning.
        AudioBufferList out{AudioBuffer{first.mNumberChannels, bytes, block.data()}};
        completion(out, n);
        done += n;
    }
}

void TRVAudioFormatConvert::runOperation(uint32_t frames, const Completion& completion) {
    const uint32_t outBytesPerFrame = std::max<uint32_t>(outputFormat_.mBytesPerFrame, 1);
    // The target is the input frames scaled by samplesFactor_, capped by what convertedData_
    // holds: with 4-byte output frames, at most 16000 per operation.
    const auto target = std::min<uint32_t>(static_cast<uint32_t>(static_cast<float>(frames) * samplesFactor_),
                                           kBlockBytes / outBytesPerFrame);
    uint32_t delivered = 0;
    while (delivered < target) {
        UInt32 p = target - delivered;
        AudioBufferList out{AudioBuffer{outputFormat_.mChannelsPerFrame, p * outBytesPerFrame, convertedData_.data()}};
        // inputProc receives this object as user data and feeds the converter from the ring.
        const OSStatus status = AudioConverterFillComplexBuffer(converter_, inputProc, this, &p, &out, nullptr);
        // Input that ran dry ends the fill; what it produced is still delivered.
        if (p > 0) completion(out, p);
        delivered += p;
        // An error or an empty fill stops the loop. Otherwise the loop fills again for the rest of
        // the target, reusing convertedData_ after the completion has had it.
        if (status != noErr || p == 0) break;
    }
}

OSStatus TRVAudioFormatConvert::inputProc(AudioConverterRef, UInt32* ioPackets, AudioBufferList* ioData,
                                          AudioStreamPacketDescription**, void* userData) {
    auto* self = static_cast<TRVAudioFormatConvert*>(userData);
    const uint64_t need = static_cast<uint64_t>(*ioPackets) * self->inputFormat_.mBytesPerPacket;
    int32_t stored = 0;
    TRVRingBufferTail(self->circularBuffer_.get(), &stored);
    // A request is refused when it asks for nothing, for more than the callback buffer holds, or
    // for more than the ring has. Answering with zero packets and -1 ends the converter's fill.
    if (need == 0 || need > kBlockBytes || stored < static_cast<int32_t>(need)) {
        *ioPackets = 0;
        return -1;
    }
    TRVRingBufferTakeExact(self->circularBuffer_.get(), self->convertCallbackData_.data(), static_cast<uint32_t>(need));
    // The converter gets a single one-channel buffer pointing into convertCallbackData_, which
    // keeps the bytes until the next request overwrites them.
    ioData->mBuffers.resize(1);
    ioData->mBuffers[0] = AudioBuffer{1, static_cast<UInt32>(need), self->convertCallbackData_.data()};
    return noErr;
}
