/*
 * Plays audio through an AUGraph of three nodes: a format converter, a multichannel mixer, and an
 * output unit. The output unit is voice processing when preprocessing is enabled, else remote IO.
 * The converter's input callback pulls audio from the source delegate's onPlayback, and a render
 * notify on the mixer hands the mixed result to onRender. initWithParaCtx builds and starts the
 * graph and posts a notification saying whether the start succeeded. The playback format, on the
 * converter input, and the render format, on the converter output and both mixer sides, are set on
 * the units and cached under formatMutex_ for readers on other threads. Graph and unit calls take
 * graphMutex_.
 */
#include "Audio/TRVAudioModule/TRVAudioPlaybackOutput.h"

#include <pthread.h>

#include <cstring>

#include "Audio/TRVAudioModule/TRVAudioIONotifications.h"
#include "Audio/TRVAudioModule/TRVAudioModuleUtil.h"
#include "Platform/Foundation/NSNotificationCenter.h"

namespace {

// check passes the caller's text as it is; step adds the playback tag. Both return true only when
// the status reports success.
bool check(OSStatus status, const char* text) { return TRVAudioModuleUtil::audioStatus(status, text); }
bool step(OSStatus status, const char* text) {
    return TRVAudioModuleUtil::audioStatus(status, std::string("[Audio][IO][Playback] ") + text);
}

}  // namespace

std::shared_ptr<TRVAudioPlaybackOutput> TRVAudioPlaybackOutput::initWithParaCtx(
    std::shared_ptr<TRVAudioModuleParamContext> param, std::weak_ptr<TRVAudioPlaySourceDelegate> sourceDelegate,
    std::weak_ptr<TRVAudioPlayStateDelegate> stateDelegate) {
    // The object is made and returned whether or not the build and start succeed; only the posted
    // notification tells which happened.
    auto output = std::make_shared<TRVAudioPlaybackOutput>(std::move(param), std::move(sourceDelegate),
                                                           std::move(stateDelegate));
    const uint64_t begin = TRVAudioMediaTimeMs();
    output->initializeAudioPlayback();
    const bool started = output->startAudioPlayback();
    TRVAudioLog(1, "[Audio][IO][Playback] init time-consuming : %llu ms",
                static_cast<unsigned long long>(TRVAudioMediaTimeMs() - begin));
    NSNotificationCenter::defaultCenter()->post(started ? kTRVAudioPlaybackInitNotificationName
                                                        : kTRVAudioPlaybackInitFailedNotificationName);
    return output;
}

TRVAudioPlaybackOutput::TRVAudioPlaybackOutput(std::shared_ptr<TRVAudioModuleParamContext> param,
                                               std::weak_ptr<TRVAudioPlaySourceDelegate> sourceDelegate,
                                               std::weak_ptr<TRVAudioPlayStateDelegate> stateDelegate)
    : param_(std::move(param)), isUseAudioPreProcess_(param_->isUseAudioPreProcess()),
      playbackDelegate_(std::move(sourceDelegate)), stateDelegate_(std::move(stateDelegate)) {
    TRVAudioLog(1, "[Audio][IO][Playback] init");
}

TRVAudioPlaybackOutput::~TRVAudioPlaybackOutput() {
    TRVAudioLog(1, "[Audio][IO][Playback] delloc");
    // The graph is torn down before the uninit notification is posted.
    uninitializeAudioPlayback();
    NSNotificationCenter::defaultCenter()->post(kTRVAudioPlaybackUnInitNotificationName);
}

void TRVAudioPlaybackOutput::openAudioPlayback() {
    std::lock_guard lock(graphMutex_);
    // An existing graph is disposed first, so each open builds a fresh graph with new nodes and
    // units.
    if (auGraph_) uninitializeAudioPlayback();
    initializeAudioPlayback();
    startAudioPlayback();
}

void TRVAudioPlaybackOutput::closeAudioPlayback() {
    std::lock_guard lock(graphMutex_);
    stopAudioPlayback();
    uninitializeAudioPlayback();
}

void TRVAudioPlaybackOutput::resetAudioPlayback() {
    std::lock_guard lock(graphMutex_);
    closeAudioPlayback();
    openAudioPlayback();
}

// The order matters. Units exist only after AUGraphOpen, the converter callback and formats need
// those units, and the render notify is added after AUGraphInitialize. Any failing step returns
// false and leaves the graph partly built, for uninitializeAudioPlayback to dispose of.
bool TRVAudioPlaybackOutput::initializeAudioPlayback() {
    std::lock_guard lock(graphMutex_);
    TRVAudioLog(1, "[Audio][IO][Playback] initializeAudioPlayback");
    if (!step(NewAUGraph(&auGraph_), "new augraph error")) return false;
    const AudioComponentDescription converter{kAudioUnitType_FormatConverter, kAudioUnitSubType_AUConverter,
                                              kAudioUnitManufacturer_Apple, 0, 0};
    const AudioComponentDescription mixer{kAudioUnitType_Mixer, kAudioUnitSubType_MultiChannelMixer,
                                          kAudioUnitManufacturer_Apple, 0, 0};
    const AudioComponentDescription output{
        kAudioUnitType_Output, isUseAudioPreProcess_ ? kAudioUnitSubType_VoiceProcessingIO : kAudioUnitSubType_RemoteIO,
        kAudioUnitManufacturer_Apple, 0, 0};
    if (!step(AUGraphAddNode(auGraph_, &converter, &convertNode_), "Add convert node error")) return false;
    if (!step(AUGraphAddNode(auGraph_, &mixer, &mixerNode_), "Add mixer node error")) return false;
    if (!step(AUGraphAddNode(auGraph_, &output, &outputNode_), "Add output node error")) return false;
    if (!step(AUGraphOpen(auGraph_), "Open augraph error")) return false;
    if (!step(AUGraphConnectNodeInput(auGraph_, convertNode_, 0, mixerNode_, 0), "connect convert to mixer node error"))
        return false;
    if (!step(AUGraphConnectNodeInput(auGraph_, mixerNode_, 0, outputNode_, 0), "connect mixer to output node error"))
        return false;
    if (!step(AUGraphNodeInfo(auGraph_, convertNode_, nullptr, &converterAudioUnit_), "Get converter unit error")) return false;
    if (!step(AUGraphNodeInfo(auGraph_, mixerNode_, nullptr, &mixerAudioUnit_), "Get mixer unit error")) return false;
    if (!step(AUGraphNodeInfo(auGraph_, outputNode_, nullptr, &outputAudioUnit_), "Get output unit error")) return false;
    const AURenderCallbackStruct callback{renderCallback, this};
    if (!step(AUGraphSetNodeInputCallback(auGraph_, convertNode_, 0, &callback), "Set converter callback error"))
        return false;
    // The same 16-bit mono format is used on both sides, so the converter passes audio through
    // until updatePlaybackFormat changes its input.
    const AudioStreamBasicDescription f =
        TRVAudioModuleUtil::commonOutputAudioFormat(static_cast<float>(param_->playbackSampleRate()));
    updatePlaybackFormat(f);
    updateRenderFormat(f);
    // The mixer then accepts render requests of up to 4096 frames per slice.
    const UInt32 maxFrames = 4096;
    if (!step(AudioUnitSetProperty(mixerAudioUnit_, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0,
                                   &maxFrames, sizeof maxFrames),
              "Set mixer perSlice error"))
        return false;
    if (!step(AUGraphInitialize(auGraph_), "Init augraph error")) return false;
    if (!step(AudioUnitAddRenderNotify(mixerAudioUnit_, renderNotify, this), "render notify error")) return false;
    // CAShow prints the graph's nodes and connections to the console.
    CAShow(auGraph_);
    TRVAudioLog(1, "[Audio][IO][Playback] initializeAudioPlayback success.");
    return true;
}

bool TRVAudioPlaybackOutput::uninitializeAudioPlayback() {
    std::lock_guard lock(graphMutex_);
    TRVAudioLog(1, "[Audio][IO][Playback] uninitializeAudioPlayback");
    // With no graph there is nothing to release and the call succeeds. A failure in stop, close or
    // dispose returns false with auGraph_ and the units still set.
    if (!auGraph_) return true;
    if (!check(AUGraphStop(auGraph_), "[Audio][IO][Playback] uninitializeAudioPlayback stop error")) return false;
    if (!check(AUGraphClose(auGraph_), "[Audio][IO][Playback] uninitializeAudioPlayback close error")) return false;
    if (!check(DisposeAUGraph(auGraph_), "[Audio][IO][Playback] uninitializeAudioPlayback dispose error")) return false;
    auGraph_ = nullptr;
    // The unit pointers belonged to the disposed graph and must not be used again.
    converterAudioUnit_ = mixerAudioUnit_ = outputAudioUnit_ = nullptr;
    TRVAudioLog(1, "[Audio][IO][Playback] uninitializeAudioPlayback: success");
    return true;
}

bool TRVAudioPlaybackOutput::startAudioPlayback() {
    std::lock_guard lock(graphMutex_);
    // Re-arming the flag makes the next render callback measure the time from this start to the
    // first audio pulled.
    isFirstAudio_.store(true);
    startAudioTime_.store(TRVAudioMediaTimeMs());
    TRVAudioLog(1, "[Audio][IO][Playback] startAudioPlayback");
    if (!check(AUGraphStart(auGraph_), "[Audio][IO][Playback] startAudioPlayback error")) return false;
    TRVAudioLog(1, "[Audio][IO][Playback] startAudioPlayback time-consuming : %llu ms",
                static_cast<unsigned long long>(TRVAudioMediaTimeMs() - startAudioTime_.load()));
    // The state delegate gets the graph's actual running state, read after the start.
    if (const auto d = stateDelegate_.lock()) d->onTRVAudioPlayingState(isPlaying());
    return true;
}

bool TRVAudioPlaybackOutput::stopAudioPlayback() {
    std::lock_guard lock(graphMutex_);
    TRVAudioLog(1, "[Audio][IO][Playback] stopAudioPlayback");
    if (!check(AUGraphStop(auGraph_), "[Audio][IO][Playback] stopAudioPlayback error")) return false;
    if (const auto d = stateDelegate_.lock()) d->onTRVAudioPlayingState(isPlaying());
    return true;
}

bool TRVAudioPlaybackOutput::updatePlaybackFormat(const AudioStreamBasicDescription& format) {
    std::lock_guard lock(graphMutex_);
    // Only the converter's input side changes; the converter turns this format into the render
    // format. On failure the cached format stays as it was.
    if (!check(AudioUnitSetProperty(converterAudioUnit_, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &format,
                                    sizeof format),
               "[Audio][IO][Playback] Set converter Input 0 format error"))
        return false;
    {
        std::lock_guard f(formatMutex_);
        playbackFormat_ = format;
    }
    TRVAudioLog(1, "[Audio][IO][Playback] updatePlaybackFormat: playbackFormat %s",
                TRVAudioModuleUtil::stringForAudioStreamBasicDescription(format).c_str());
    return true;
}

// The three units are set in order, converter output then mixer input and output. A failure midway
// leaves the earlier settings applied while renderFormat_ keeps its old value.
bool TRVAudioPlaybackOutput::updateRenderFormat(const AudioStreamBasicDescription& format) {
    std::lock_guard lock(graphMutex_);
    if (!check(AudioUnitSetProperty(converterAudioUnit_, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0,
                                    &format, sizeof format),
               "[Audio][IO][Playback] Set converter Output 0 format error"))
        return false;
    if (!check(AudioUnitSetProperty(mixerAudioUnit_, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &format,
                                    sizeof format),
               "[Audio][IO][Playback] Set mixer Input 0 format error"))
        return false;
    if (!check(AudioUnitSetProperty(mixerAudioUnit_, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, &format,
                                    sizeof format),
               "[Audio][IO][Playback] Set mixer Output 0 format error"))
        return false;
    {
        std::lock_guard f(formatMutex_);
        renderFormat_ = format;
    }
    TRVAudioLog(1, "[Audio][IO][Playback] updateRenderFormat: renderFormat %s",
                TRVAudioModuleUtil::stringForAudioStreamBasicDescription(format).c_str());
    return true;
}

AudioStreamBasicDescription TRVAudioPlaybackOutput::playbackFormat() const {
    std::lock_guard f(formatMutex_);
    return playbackFormat_;
}

AudioStreamBasicDescription TRVAudioPlaybackOutput::renderFormat() const {
    std::lock_guard f(formatMutex_);
    return renderFormat_;
}

bool TRVAudioPlaybackOutput::isPlaying() {
    std::lock_guard lock(graphMutex_);
    Boolean running = false;
    // If the query fails, the graph is reported as not playing.
    if (!check(AUGraphIsRunning(auGraph_, &running), "[Audio][IO][Playback] isPlaying error")) return false;
    return running;
}

float TRVAudioPlaybackOutput::mixerInputParameter(AudioUnitParameterID id, const char* errorText) {
    std::lock_guard lock(graphMutex_);
    float value = 0;
    // Parameters are read from mixer input bus 0, the bus fed by the converter. On failure the
    // error is logged and 0 is returned.
    check(AudioUnitGetParameter(mixerAudioUnit_, id, kAudioUnitScope_Input, 0, &value), errorText);
    return value;
}

void TRVAudioPlaybackOutput::setMixerInputParameter(AudioUnitParameterID id, float value, const char* errorText) {
    std::lock_guard lock(graphMutex_);
    check(AudioUnitSetParameter(mixerAudioUnit_, id, kAudioUnitScope_Input, 0, value, 0), errorText);
}

float TRVAudioPlaybackOutput::pan() {
    return mixerInputParameter(kMultiChannelMixerParam_Pan, "[Audio][IO][Playback] get pan error");
}

void TRVAudioPlaybackOutput::setPan(float pan) {
    setMixerInputParameter(kMultiChannelMixerParam_Pan, pan, "[Audio][IO][Playback] set pan error");
}

float TRVAudioPlaybackOutput::volume() {
    return mixerInputParameter(kMultiChannelMixerParam_Volume, "[Audio][IO][Playback] get volume error");
}

void TRVAudioPlaybackOutput::setVolume(float volume) {
    setMixerInputParameter(kMultiChannelMixerParam_Volume, volume, "[Audio][IO][Playback] set volume error");
}

OSStatus TRVAudioPlaybackOutput::renderCallback(void* inRefCon, AudioUnitRenderActionFlags* ioActionFlags,
                                                const AudioTimeStamp*, UInt32, UInt32 inNumberFrames,
                                                AudioBufferList* ioData) {
    // inRefCon is the this pointer registered in initializeAudioPlayback; the callback runs on the
    // audio render thread.
    auto* self = static_cast<TRVAudioPlaybackOutput*>(inRefCon);
    const auto delegate = self->playbackDelegate_.lock();
    // With no source delegate, the buffer is marked silent and only its first buffer is zeroed,
    // which is enough for the mono interleaved format.
    if (!delegate) {
        if (ioActionFlags) *ioActionFlags |= kAudioUnitRenderAction_OutputIsSilence;
        if (ioData && !ioData->mBuffers.empty() && ioData->mBuffers[0].mData)
            std::memset(ioData->mBuffers[0].mData, 0, ioData->mBuffers[0].mDataByteSize);
        return noErr;
    }
    // exchange lets only the first callback after a start log. A start at 1000 ms with a first
    // callback at 1035 ms logs 35 ms. It also names the render thread for debugging.
    if (self->isFirstAudio_.exchange(false)) {
        self->firstAudioTime_.store(TRVAudioMediaTimeMs());
        TRVAudioLog(1, "[Audio][IO][Playback] Started back to the first frame audio time-consuming : %lld ms",
                    static_cast<long long>(self->firstAudioTime_.load() - self->startAudioTime_.load()));
        pthread_setname_np(pthread_self(), "TRVAudioPlayback");
    }
    // The delegate fills ioData with inNumberFrames frames in the playback format.
    if (ioData) delegate->onPlayback(*ioData, inNumberFrames);
    return noErr;
}

OSStatus TRVAudioPlaybackOutput::renderNotify(void* inRefCon, AudioUnitRenderActionFlags* ioActionFlags,
                                              const AudioTimeStamp*, UInt32, UInt32 inNumberFrames, AudioBufferList* ioData) {
    auto* self = static_cast<TRVAudioPlaybackOutput*>(inRefCon);
    // The notify fires both before and after each mixer render. Only the post-render call carries
    // mixed audio, in the render format, so only that one reaches onRender.
    if (!ioActionFlags || !(*ioActionFlags & kAudioUnitRenderAction_PostRender) || !ioData) return noErr;
    if (const auto delegate = self->playbackDelegate_.lock()) delegate->onRender(*ioData, inNumberFrames);
    return noErr;
}
