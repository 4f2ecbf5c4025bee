/*
 * Builds and drives a capture-only I/O unit: a voice-processing unit when preprocessing is on,
 * otherwise a remote I/O unit, with recording enabled on bus 1 and playback disabled on bus 0. The
 * unit's life runs setup, config, initialize, start, and then back through stop, uninitialize,
 * destroy. Each of these steps takes the recursive unitMutex_, so open, close and reset can call
 * them nested. The I/O thread reads the unit and the format only through atomics, and onCapture
 * renders each buffer and hands it to the source delegate. Start, stop and format changes are
 * reported to the state delegate, and creation and teardown are announced as notifications.
 */
#include "Audio/TRVAudioModule/TRVAudioCaptureInput.h"

#include <pthread.h>
#include <unistd.h>

#include <cstring>

#include "Audio/TRVAudioModule/TRVAudioIONotifications.h"
#include "Audio/TRVAudioModule/TRVAudioModuleUtil.h"
#include "Platform/Foundation/NSNotificationCenter.h"

namespace {

// Returns the util's verdict on the status, passing along the text that labels a failure; true
// means the call succeeded.
bool check(OSStatus status, const char* text) { return TRVAudioModuleUtil::audioStatus(status, text); }

}  // namespace

std::shared_ptr<TRVAudioCaptureInput> TRVAudioCaptureInput::initWithParaCtx(
    std::shared_ptr<TRVAudioModuleParamContext> param, std::weak_ptr<TRVAudioCaptureSourceDelegate> sourceDelegate,
    std::weak_ptr<TRVAudioCaptureStateDelegate> stateDelegate) {
    // The results of setup and config are not consulted. Only initialize's result, or start's
    // result when the parameters ask for a start, picks the notification, and the object is
    // returned either way.
    auto input = std::make_shared<TRVAudioCaptureInput>(std::move(param), std::move(sourceDelegate), std::move(stateDelegate));
    const uint64_t begin = TRVAudioMediaTimeMs();
    input->setupAudioCapture();
    input->configAudioCapture();
    bool result = input->initializeAudioCapture();
    // When a start is requested, result reflects the start alone and replaces the initialize
    // result.
    if (input->param_->isStartAudioCapture()) result = input->startAudioCapture();
    TRVAudioLog(1, "[Audio][IO][Capture] init time-consuming : %llu ms",
                static_cast<unsigned long long>(TRVAudioMediaTimeMs() - begin));
    NSNotificationCenter::defaultCenter()->post(result ? kTRVAudioCaptureInitNotificationName
                                                       : kTRVAudioCaptureInitFailedNotificationName);
    return input;
}

TRVAudioCaptureInput::TRVAudioCaptureInput(std::shared_ptr<TRVAudioModuleParamContext> param,
                                           std::weak_ptr<TRVAudioCaptureSourceDelegate> sourceDelegate,
                                           std::weak_ptr<TRVAudioCaptureStateDelegate> stateDelegate)
    : param_(std::move(param)), isUseAudioPreProcess_(param_->isUseAudioPreProcess()),
      captureDelegate_(std::move(sourceDelegate)), stateDelegate_(std::move(stateDelegate)) {
    TRVAudioLog(1, "[Audio][IO][Capture] init");
    // A format is published here so that captureFormat() and onCapture always find a non-null
    // pointer, even before configAudioCapture stores the format the unit actually accepted.
    captureFormat_.store(std::make_shared<const AudioStreamBasicDescription>(TRVAudioModuleUtil::audioCaptureFormat(
        static_cast<float>(param_->captureSampleRate()), param_->audioCaptureChannel())));
}

TRVAudioCaptureInput::~TRVAudioCaptureInput() {
    TRVAudioLog(1, "[Audio][IO][Capture] delloc");
    // The unit's callback context is this object, so the unit is stopped and disposed of here
    // before the object goes away.
    closeAudioCapture();
    NSNotificationCenter::defaultCenter()->post(kTRVAudioCaptureUnInitNotificationName);
}

AudioStreamBasicDescription TRVAudioCaptureInput::captureFormat() const { return *captureFormat_.load(); }

void TRVAudioCaptureInput::openAudioCapture() {
    std::lock_guard lock(unitMutex_);
    // An existing unit is closed first so that opening twice does not leave the old instance
    // behind. None of the step results below are checked.
    if (inputAudioUnit_.load()) closeAudioCapture();
    setupAudioCapture();
    configAudioCapture();
    initializeAudioCapture();
    startAudioCapture();
}

void TRVAudioCaptureInput::closeAudioCapture() {
    std::lock_guard lock(unitMutex_);
    stopAudioCapture();
    uninitializeAudioCapture();
    destroyAudioCapture();
}

void TRVAudioCaptureInput::resetAudioCapture() {
    std::lock_guard lock(unitMutex_);
    // After a successful close the unit pointer is null, so the open that follows skips its own
    // close.
    closeAudioCapture();
    openAudioCapture();
}

bool TRVAudioCaptureInput::setupAudioCapture() {
    std::lock_guard lock(unitMutex_);
    TRVAudioLog(1, "[Audio][IO][Capture] setupAudioCapture");
    const AudioComponentDescription description{
        kAudioUnitType_Output, isUseAudioPreProcess_ ? kAudioUnitSubType_VoiceProcessingIO : kAudioUnitSubType_RemoteIO,
        kAudioUnitManufacturer_Apple, 0, 0};
    TRVAudioLog(1, "[Audio][IO][Capture] setupAudioCapture: is using %s", isUseAudioPreProcess_ ? "VPIO" : "RIOC");
    AudioComponent component = AudioComponentFindNext(nullptr, &description);
    AudioUnit unit = nullptr;
    // On failure, inputAudioUnit_ keeps whatever value it had before.
    if (!check(AudioComponentInstanceNew(component, &unit), "[Audio][IO][Capture] setupAudioCapture: error")) return false;
    inputAudioUnit_.store(unit);
    TRVAudioLog(1, "[Audio][IO][Capture] setupAudioCapture: success");
    return true;
}

bool TRVAudioCaptureInput::configAudioCapture() {
    std::lock_guard lock(unitMutex_);
    TRVAudioLog(1, "[Audio][IO][Capture] configAudioCapture");
    AudioUnit unit = inputAudioUnit_.load();
    const UInt32 on = 1;
    const UInt32 off = 0;
    // On an I/O unit, the input scope of bus 1 is the microphone side and the output scope of bus
    // 0 is the speaker side. Enabling the first and disabling the second makes this unit record
    // only.
    if (!check(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, &on, sizeof on),
               "[Audio][IO][Capture] configAudioCapture: EnableIO Input 1 error"))
        return false;
    if (!check(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, &off, sizeof off),
               "[Audio][IO][Capture] configAudioCapture: EnableIO Output 0 error"))
        return false;
    UInt32 agc = 0;
    // AGC is set only on the voice-processing unit and its status is not checked. For remote I/O
    // the log reports 0.
    if (isUseAudioPreProcess_) {
        agc = param_->enableAgc() ? 1 : 0;
        AudioUnitSetProperty(unit, kAUVoiceIOProperty_VoiceProcessingEnableAGC, kAudioUnitScope_Global, 0, &agc, sizeof agc);
    }
    TRVAudioLog(1, "[Audio][IO][Capture] configAudioCapture: EnableAGC %d", static_cast<int>(agc));
    const AudioStreamBasicDescription format = TRVAudioModuleUtil::audioCaptureFormat(
        static_cast<float>(param_->captureSampleRate()), param_->audioCaptureChannel());
    // The output scope of bus 1 is where the app reads microphone data, so this sets the format in
    // which frames reach onCapture.
    if (!check(AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &format, sizeof format),
               "[Audio][IO][Capture] configAudioCapture: StreamFormat Output error"))
        return false;
    // The format is published only after the unit has accepted it.
    captureFormat_.store(std::make_shared<const AudioStreamBasicDescription>(format));
    TRVAudioLog(1, "[Audio][IO][Capture] configAudioCapture: captureFormat %s",
                TRVAudioModuleUtil::stringForAudioStreamBasicDescription(format).c_str());
    // The raw this pointer is the callback context, which is why the destructor must close the
    // unit first.
    const AURenderCallbackStruct callback{captureCallback, this};
    if (!check(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 1, &callback,
                                    sizeof callback),
               "[Audio][IO][Capture] configAudioCapture: SetInputCallback Global 1 error"))
        return false;
    TRVAudioLog(1, "[Audio][IO][Capture] configAudioCapture: success");
    return true;
}

bool TRVAudioCaptureInput::initializeAudioCapture() {
    std::lock_guard lock(unitMutex_);
    TRVAudioLog(1, "[Audio][IO][Capture] initializeAudioCapture");
    AudioUnit unit = inputAudioUnit_.load();
    if (check(AudioUnitInitialize(unit), "[Audio][IO][Capture] initializeAudioCapture: error")) {
        TRVAudioLog(1, "[Audio][IO][Capture] initializeAudioCapture: success");
        return true;
    }
    // Up to three retries follow, each after 100000 µs (100 ms). A complete failure therefore
    // makes four attempts and sleeps about 300 ms, and each failed retry is logged with its
    // number, 1 to 3.
    for (int k = 1; k <= 3; ++k) {
        usleep(100000);
        if (AudioUnitInitialize(unit) == noErr) {
            TRVAudioLog(1, "[Audio][IO][Capture] initializeAudioCapture: success");
            return true;
        }
        TRVAudioLog(0, "[Audio][IO][Capture] initializeAudioCapture: failed %d error", k);
    }
    return false;
}

bool TRVAudioCaptureInput::startAudioCapture() {
    std::lock_guard lock(unitMutex_);
    // These are set before the unit starts so that the first callback can measure the delay from
    // start to first frame.
    isFirstAudio_.store(true);
    startAudioTime_.store(TRVAudioMediaTimeMs());
    TRVAudioLog(1, "[Audio][IO][Capture] startAudioCapture");
    if (!check(AudioOutputUnitStart(inputAudioUnit_.load()), "[Audio][IO][Capture] startAudioCapture: error")) return false;
    isCaptureing_.store(true);
    TRVAudioLog(1, "[Audio][IO][Capture] startAudioCapture time-consuming : %llu ms",
                static_cast<unsigned long long>(TRVAudioMediaTimeMs() - startAudioTime_.load()));
    // The state delegate is told only when the start succeeded.
    if (const auto d = stateDelegate_.lock()) d->onTRVAudioCapturingState(true);
    return true;
}

bool TRVAudioCaptureInput::stopAudioCapture() {
    std::lock_guard lock(unitMutex_);
    TRVAudioLog(1, "[Audio][IO][Capture] stopAudioCapture");
    // On failure, isCaptureing_ stays as it was and the delegate is not told.
    if (!check(AudioOutputUnitStop(inputAudioUnit_.load()), "[Audio][IO][Capture] stopAudioCapture: error")) return false;
    isCaptureing_.store(false);
    if (const auto d = stateDelegate_.lock()) d->onTRVAudioCapturingState(false);
    return true;
}

bool TRVAudioCaptureInput::uninitializeAudioCapture() {
    std::lock_guard lock(unitMutex_);
    TRVAudioLog(1, "[Audio][IO][Capture] uninitializeAudioCapture");
    return check(AudioUnitUninitialize(inputAudioUnit_.load()), "[Audio][IO][Capture] uninitializeAudioCapture: error");
}

bool TRVAudioCaptureInput::destroyAudioCapture() {
    std::lock_guard lock(unitMutex_);
    TRVAudioLog(1, "[Audio][IO][Capture] destroyAudioCapture");
    // A null unit is skipped, so a second destroy still returns true. If disposal fails, the
    // pointer is kept.
    if (AudioUnit unit = inputAudioUnit_.load()) {
        if (!check(AudioComponentInstanceDispose(unit), "[Audio][IO][Capture] destroyAudioCapture: error")) return false;
        inputAudioUnit_.store(nullptr);
    }
    TRVAudioLog(1, "[Audio][IO][Capture] destroyAudioCapture : success");
    return true;
}

bool TRVAudioCaptureInput::updateCaptureFormat(const AudioStreamBasicDescription& format) {
    std::lock_guard lock(unitMutex_);
    AudioUnit unit = inputAudioUnit_.load();
    // The same format goes on the output scope of bus 1 and the input scope of bus 0. It is
    // published and reported only when both calls succeed. If only the first succeeds, the unit
    // has the new format on bus 1 while captureFormat_ keeps the old one.
    if (!check(AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &format, sizeof format),
               "[Audio][IO][Capture] updateCaptureFormat: StreamFormat Output error"))
        return false;
    if (!check(AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &format, sizeof format),
               "[Audio][IO][Capture] updateCaptureFormat: StreamFormat Input error"))
        return false;
    captureFormat_.store(std::make_shared<const AudioStreamBasicDescription>(format));
    TRVAudioLog(1, "[Audio][IO][Capture] updateCaptureFormat: StreamFormat %s",
                TRVAudioModuleUtil::stringForAudioStreamBasicDescription(format).c_str());
    if (const auto d = stateDelegate_.lock()) d->onTRVAudioCaptureStreamFormat(format);
    return true;
}

OSStatus TRVAudioCaptureInput::captureCallback(void* inRefCon, AudioUnitRenderActionFlags* ioActionFlags,
                                               const AudioTimeStamp* inTimeStamp, UInt32 inBusNumber,
                                               UInt32 inNumberFrames, AudioBufferList*) {
    // This is the static entry point for the unit. ioData is not used because onCapture allocates
    // its own list.
    return static_cast<TRVAudioCaptureInput*>(inRefCon)->onCapture(ioActionFlags, inTimeStamp, inBusNumber, inNumberFrames);
}

OSStatus TRVAudioCaptureInput::onCapture(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time, UInt32 bus,
                                         UInt32 frames) {
    // No lock is taken on the I/O thread. After destroy the pointer is null, and the callback
    // returns noErr without rendering.
    AudioUnit unit = inputAudioUnit_.load();
    if (!unit) return noErr;
    const auto format = captureFormat_.load();
    // A list sized for `frames` frames in the current capture format is allocated on every
    // callback and freed before returning. An allocation failure returns kAudio_ParamError.
    auto list = TRVAudioBufferListCreateWithFormat(frames, *format);
    if (!list) return kAudio_ParamError;
    const OSStatus status = AudioUnitRender(unit, flags, time, bus, frames, list.get());
    // exchange(false) lets exactly one callback after each start record the first-frame time and
    // name the I/O thread.
    if (isFirstAudio_.exchange(false)) {
        firstAudioTime_.store(TRVAudioMediaTimeMs());
        TRVAudioLog(1, "[Audio][IO][Capture] Started back to the first frame audio time-consuming : %lld ms",
                    static_cast<long long>(firstAudioTime_.load() - startAudioTime_.load()));
        pthread_setname_np(pthread_self(), "TRVAudioCapture");
    }
    // Muting zeroes the rendered data, so the delegate still gets buffers at the normal rate,
    // filled with silence.
    if (param_->isMuted()) {
        for (auto& b : list->mBuffers) {
            if (b.mData) std::memset(b.mData, 0, b.mDataByteSize);
        }
    }
    // Both overloads are called, the second with the timestamp, and only when the render
    // succeeded. The list is freed right after, so delegates must not keep it.
    if (status == noErr) {
        if (const auto d = captureDelegate_.lock()) {
            d->onCaptured(*list, frames);
            d->onCaptured(*list, frames, time);
        }
    }
    TRVAudioBufferListFree(std::move(list));
    return status;
}
