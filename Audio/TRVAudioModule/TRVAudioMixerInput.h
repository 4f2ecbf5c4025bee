#pragma once
// One source of an offline mix: the converter node in front of one mixer bus and the data source
// it asks for PCM (in `format`) whenever the mixer pulls.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/AudioToolbox/AudioUnit.h"

class TRVAudioMixerInputDataSource {
public:
    virtual ~TRVAudioMixerInputDataSource() = default;
    // Fill the list's buffers with `frames` frames in the input's format.
    virtual void onRequire(AudioBufferList& list, uint32_t frames, int64_t reference, const std::string& uuid) = 0;
};

class TRVAudioMixerInput {
public:
    TRVAudioMixerInput(const AudioStreamBasicDescription& format, std::weak_ptr<TRVAudioMixerInputDataSource> dataSource);

    const std::string& uuid() const { return uuid_; }
    int64_t refID() const { return refID_.load(); }
    void setRefID(int64_t refID) { refID_.store(refID); }
    AudioStreamBasicDescription format() const;
    void updateFormat(const AudioStreamBasicDescription& format);
    AUNode auNode() const { return auNode_.load(); }
    void setAuNode(AUNode node) { auNode_.store(node); }
    AudioUnit audioUnit() const { return audioUnit_.load(); }
    void setAudioUnit(AudioUnit unit) { audioUnit_.store(unit); }
    std::shared_ptr<TRVAudioMixerInputDataSource> dataSource() const { return dataSource_.lock(); }

    // Asks the data source for the frames (bounded by what the list's first buffer holds); a
    // data source that is gone gives silence.
    void pullAudio(AudioBufferList& list, uint32_t frames);

private:
    const std::string uuid_;
    std::atomic<int64_t> refID_{0};
    mutable std::mutex formatMutex_;
    AudioStreamBasicDescription format_;
    std::atomic<uint32_t> bytesPerFrame_;  // render thread copy of format_.mBytesPerFrame
    std::atomic<AUNode> auNode_{0};
    std::atomic<AudioUnit> audioUnit_{nullptr};
    std::weak_ptr<TRVAudioMixerInputDataSource> dataSource_;
};
using TRVAudioMixerInputPtr = std::shared_ptr<TRVAudioMixerInput>;

// The converter node's input callback; its context is the input.
OSStatus TRVAudioMixerInputCallback(void* inRefCon, AudioUnitRenderActionFlags* ioActionFlags,
                                    const AudioTimeStamp* inTimeStamp, UInt32 inBusNumber, UInt32 inNumberFrames,
                                    AudioBufferList* ioData);
