/*
 * Declares the playback output and the two delegate interfaces it calls. An output is built
 * through initWithParaCtx from a parameter context and two weakly held delegates, so it never
 * keeps its source or its state listener alive. The graph handles and nodes are guarded by
 * graphMutex_. The two stream formats sit under their own formatMutex_, and the timing flags are
 * atomics, so each can be read without taking the other lock.
 */
#pragma once
// Feeds the speaker through a small graph (format converter, multichannel mixer, I/O unit) whose
// samples come from the source delegate on every render of the playback I/O thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "Audio/TRVAudioModule/TRVAudioModuleParamContext.h"
#include "Platform/AudioToolbox/AudioUnit.h"

class TRVAudioPlaySourceDelegate {
public:
    virtual ~TRVAudioPlaySourceDelegate() = default;
    // Both hooks default to doing nothing, so a source that overrides neither leaves the buffer
    // list untouched.
    virtual void onPlayback(AudioBufferList& list, uint32_t frames) {}
    virtual void onRender(AudioBufferList& list, uint32_t frames) {}
};

class TRVAudioPlayStateDelegate {
public:
    virtual ~TRVAudioPlayStateDelegate() = default;
    // Every listener must implement this; the flag is the new playing state.
    virtual void onTRVAudioPlayingState(bool playing) = 0;
};

class TRVAudioPlaybackOutput {
public:
    static std::shared_ptr<TRVAudioPlaybackOutput> initWithParaCtx(std::shared_ptr<TRVAudioModuleParamContext> param,
                                                                   std::weak_ptr<TRVAudioPlaySourceDelegate> sourceDelegate,
                                                                   std::weak_ptr<TRVAudioPlayStateDelegate> stateDelegate);
    TRVAudioPlaybackOutput(std::shared_ptr<TRVAudioModuleParamContext> param,
                           std::weak_ptr<TRVAudioPlaySourceDelegate> sourceDelegate,
                           std::weak_ptr<TRVAudioPlayStateDelegate> stateDelegate);
    ~TRVAudioPlaybackOutput();
    // Copies are deleted because each object owns raw graph and unit handles, and two copies would
    // share and tear down the same graph.
    TRVAudioPlaybackOutput(const TRVAudioPlaybackOutput&) = delete;
    TRVAudioPlaybackOutput& operator=(const TRVAudioPlaybackOutput&) = delete;

    // Takes down any graph first, so that a reopen never leaks the old one.
    void openAudioPlayback();
    void closeAudioPlayback();
    void resetAudioPlayback();
    bool initializeAudioPlayback();
    bool uninitializeAudioPlayback();
    bool startAudioPlayback();
    bool stopAudioPlayback();
    bool updatePlaybackFormat(const AudioStreamBasicDescription& format);
    bool updateRenderFormat(const AudioStreamBasicDescription& format);
    bool isPlaying();
    float pan();
    void setPan(float pan);
    float volume();
    void setVolume(float volume);
    AudioStreamBasicDescription playbackFormat() const;
    AudioStreamBasicDescription renderFormat() const;

private:
    float mixerInputParameter(AudioUnitParameterID id, const char* errorText);
    void setMixerInputParameter(AudioUnitParameterID id, float value, const char* errorText);
    // Static so it can be registered with Audio Unit as a plain C callback; the object is reached
    // through inRefCon.
    static OSStatus renderCallback(void* inRefCon, AudioUnitRenderActionFlags* ioActionFlags,
                                   const AudioTimeStamp* inTimeStamp, UInt32 inBusNumber, UInt32 inNumberFrames,
                                   AudioBufferList* ioData);
    static OSStatus renderNotify(void* inRefCon, AudioUnitRenderActionFlags* ioActionFlags,
                                 const AudioTimeStamp* inTimeStamp, UInt32 inBusNumber, UInt32 inNumberFrames,
                                 AudioBufferList* ioData);

    const std::shared_ptr<TRVAudioModuleParamContext> param_;
    const bool isUseAudioPreProcess_;
    const std::weak_ptr<TRVAudioPlaySourceDelegate> playbackDelegate_;
    const std::weak_ptr<TRVAudioPlayStateDelegate> stateDelegate_;
    // Recursive, so a member that already holds it can call another member that locks it again
    // without deadlocking.
    std::recursive_mutex graphMutex_;  // the graph's life
    // Atomic, like the two timestamps below, so these can be read and written without graphMutex_
    // held.
    std::atomic<bool> isFirstAudio_{false};
    // Null or zero until a graph is built.
    AUGraph auGraph_ = nullptr;
    AUNode convertNode_ = 0;
    AUNode mixerNode_ = 0;
    AUNode outputNode_ = 0;
    AudioUnit converterAudioUnit_ = nullptr;
    AudioUnit mixerAudioUnit_ = nullptr;
    AudioUnit outputAudioUnit_ = nullptr;
    std::atomic<uint64_t> startAudioTime_{0};
    std::atomic<uint64_t> firstAudioTime_{0};
    // Mutable so the const getters playbackFormat and renderFormat can lock it.
    mutable std::mutex formatMutex_;
    // Value-initialized, so both formats read as all zero until they are set.
    AudioStreamBasicDescription playbackFormat_{};
    AudioStreamBasicDescription renderFormat_{};
};
