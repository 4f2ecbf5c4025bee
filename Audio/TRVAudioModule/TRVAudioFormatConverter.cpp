#include "Audio/TRVAudioModule/TRVAudioFormatConverter.h"

#include <algorithm>
#include <cstring>

#include "Audio/TRVAudioModule/TRVAudioFormatConvert.h"
#include "Audio/TRVAudioModule/TRVAudioModuleUtil.h"

// What of the caller's list the converter has not taken yet.
struct TRVAudioFormatConverter::InputCursor {
    const AudioBufferList& list;
    uint32_t bytesPerFrame;
    uint32_t framesLeft;
    uint32_t framesTaken = 0;
};

TRVAudioFormatConverter::TRVAudioFormatConverter(const AudioStreamBasicDescription& input,
                                                 const AudioStreamBasicDescription& output)
    : inputFormat_(input), outputFormat_(output), convertedData_(kBlockBytes, 0) {
    passThrough_ = TRVAudioModuleUtil::isSameAudioFormat(input, output);
    if (passThrough_) return;
    samplesFactor_ = input.mSampleRate > 0 ? static_cast<float>(output.mSampleRate / input.mSampleRate) : 0.0f;
    const OSStatus status = AudioConverterNew(&inputFormat_, &outputFormat_, &converter_);
    if (status != noErr) {
        converter_ = nullptr;
        TRVAudioLog(0, "[Audio][IO][Converter] init %d", static_cast<int>(status));
    }
}

TRVAudioFormatConverter::~TRVAudioFormatConverter() {
    if (converter_) AudioConverterDispose(converter_);
}

void TRVAudioFormatConverter::convert(const AudioBufferList& list, uint32_t frames, const Completion& completion) {
    if (list.mBuffers.empty() || !list.mBuffers.front().mData) return;
    const AudioBuffer& first = list.mBuffers.front();
    if (passThrough_) {
        TRVAudioFormatConvert::copyThrough(first, frames, std::max<uint32_t>(inputFormat_.mBytesPerFrame, 1),
                                           convertedData_, completion);
        return;
    }
    if (!converter_) return;
    const uint32_t bytesPerFrame = std::max<uint32_t>(inputFormat_.mBytesPerFrame, 1);
    InputCursor cursor{list, bytesPerFrame, std::min(frames, first.mDataByteSize / bytesPerFrame)};
    const auto packets = static_cast<UInt32>(static_cast<float>(frames) * samplesFactor_);
    if (packets == 0) return;
    // The resampler can hold output back from an earlier call; when the asked packets are filled
    // before the caller's frames are all taken, a further fill delivers the rest instead of
    // dropping them.
    do {
        UInt32 p = packets;
        auto out = TRVAudioBufferListCreateWithFormat(p, outputFormat_);
        if (!out) return;
        const OSStatus status = AudioConverterFillComplexBuffer(converter_, convertProc, &cursor, &p, out.get(), nullptr);
        // The input running dry once it was all taken ends the fill normally.
        if (status != noErr && !(status == kNoMoreInput && cursor.framesLeft == 0)) {
            TRVAudioLog(0, "[Audio][IO][Converter] convert %d", static_cast<int>(status));
            return;
        }
        if (completion && p > 0) completion(*out, p);
        TRVAudioBufferListFree(std::move(out));
        if (p == 0) return;
    } while (cursor.framesLeft > 0);
}

OSStatus TRVAudioFormatConverter::convertProc(AudioConverterRef, UInt32* ioPackets, AudioBufferList* ioData,
                                              AudioStreamPacketDescription**, void* userData) {
    auto& cursor = *static_cast<InputCursor*>(userData);
    // Each frame of the caller's list is handed once: a request past its end gets nothing.
    if (cursor.framesLeft == 0) {
        *ioPackets = 0;
        return kNoMoreInput;
    }
    const uint32_t n = std::min<uint32_t>(*ioPackets, cursor.framesLeft);
    const uint32_t offset = cursor.framesTaken * cursor.bytesPerFrame;
    ioData->mBuffers.resize(cursor.list.mBuffers.size());
    for (size_t i = 0; i < cursor.list.mBuffers.size(); ++i) {
        const AudioBuffer& b = cursor.list.mBuffers[i];
        ioData->mBuffers[i] = AudioBuffer{b.mNumberChannels, n * cursor.bytesPerFrame,
                                          b.mData ? static_cast<uint8_t*>(b.mData) + offset : nullptr};
    }
    cursor.framesTaken += n;
    cursor.framesLeft -= n;
    *ioPackets = n;
    return noErr;
}
