/*
 * Defines one mixer source, which pairs a format and converter-node handles with a weakly held
 * data source that fills buffers on each pull. The converter callback's context is the input
 * itself, which forwards to pullAudio.
 */
#include "Audio/TRVAudioModule/TRVAudioMixerInput.h"

#include <algorithm>
#include <cstring>

#include "Audio/TRVAudioModule/TRVAudioModuleUtil.h"

TRVAudioMixerInput::TRVAudioMixerInput(const AudioStreamBasicDescription& format,
                                       std::weak_ptr<TRVAudioMixerInputDataSource> dataSource)
    : uuid_(TRVAudioModuleUtil::uuid()), format_(format), bytesPerFrame_(format.mBytesPerFrame),
      dataSource_(std::move(dataSource)) {}

AudioStreamBasicDescription TRVAudioMixerInput::format() const {
    std::lock_guard lock(formatMutex_);
    return format_;
}

// The byte-per-frame copy is updated with the format, so the render thread reads it without taking
// the mutex.
void TRVAudioMixerInput::updateFormat(const AudioStreamBasicDescription& format) {
    std::lock_guard lock(formatMutex_);
    format_ = format;
    bytesPerFrame_.store(format.mBytesPerFrame);
}

void TRVAudioMixerInput::pullAudio(AudioBufferList& list, uint32_t frames) {
    if (list.mBuffers.empty()) return;
    const auto source = dataSource_.lock();
    AudioBuffer& first = list.mBuffers.front();
    if (!source) {
        if (first.mData) std::memset(first.mData, 0, first.mDataByteSize);
        return;
    }
    // Frames are capped by the first buffer's size. For example, at 4 bytes a frame, a 1024-byte
    // buffer takes at most 256 frames even if 512 are asked. A zero frame size skips the cap.
    if (const uint32_t bpf = bytesPerFrame_.load(); bpf > 0) frames = std::min(frames, first.mDataByteSize / bpf);
    source->onRequire(list, frames, refID_.load(), uuid_);
}

OSStatus TRVAudioMixerInputCallback(void* inRefCon, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32,
                                    UInt32 inNumberFrames, AudioBufferList* ioData) {
    // A null context or list is skipped, and the callback reports success in every case.
    if (inRefCon && ioData) static_cast<TRVAudioMixerInput*>(inRefCon)->pullAudio(*ioData, inNumberFrames);
    return noErr;
}
