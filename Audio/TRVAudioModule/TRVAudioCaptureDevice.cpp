/*
 * Drives a pair of I/O audio units made from one component (voice processing when preprocessing is
 * on, RemoteIO otherwise): one captures on the input bus and calls onInput, the other plays on the
 * output bus and calls onRender. Each unit step checks state_ and moves it along created, set up,
 * initialized and started, and the tear-down steps move it back, so a step called out of order
 * returns false without acting. Methods that take unitMutex_ call one another while holding it, so
 * that mutex must let the same thread lock it again. Creation, interruptions, the silence hint,
 * route changes, media-services resets and foreground returns all run through these steps, and the
 * route handler also switches the preferred rate for Bluetooth.
 */
#include "Audio/TRVAudioModule/TRVAudioCaptureDevice.h"

#include <unistd.h>

#include <cstring>

#include "Audio/TRVAudioModule/TRVAudioIONotifications.h"
#include "Audio/TRVAudioModule/TRVAudioModuleUtil.h"
#include "Platform/UIKit/UIApplication.h"

namespace {

// The largest slice the input unit may render in one callback; onInput sizes its buffer from the
// actual frame count of each call.
constexpr UInt32 kMaxFramesPerSlice = 4096;
// The first initialize attempt is followed by up to 3 more, each after a 100000 µs (100 ms) pause:
// at most 4 attempts and 300 ms of waiting.
constexpr int kInitializeRetries = 3;
constexpr useconds_t kInitializeRetryWaitUs = 100000;
// Preferred hardware rate while a Bluetooth route is in use.
constexpr double kBluetoothSampleRate = 16000;

bool check(OSStatus status, const char* text) { return TRVAudioModuleUtil::audioStatus(status, text); }

// Both units' results go to the status check: either unit's failure fails the step.
bool checkBoth(OSStatus input, OSStatus output, const char* text) {
    // Each status goes to its own check before they are combined, so both are logged; a plain &&
    // would skip the output check after an input failure.
    const bool inputOk = check(input, text);
    const bool outputOk = check(output, text);
    return inputOk && outputOk;
}

// Buffers with no data pointer are skipped.
void zeroBuffers(AudioBufferList& list) {
    for (auto& b : list.mBuffers) {
        if (b.mData) std::memset(b.mData, 0, b.mDataByteSize);
    }
}

}  // namespace

// By default playback gets silence.
void TRVAudioCaptureDataDelegate::onPlayback(AudioBufferList& list, uint32_t) { zeroBuffers(list); }

std::shared_ptr<TRVAudioCaptureDevice> TRVAudioCaptureDevice::initWithParaCtx(
    std::shared_ptr<TRVAudioModuleParamContext> param, std::weak_ptr<TRVAudioCaptureSetUpDelegate> captureInitDelegate) {
    // A null context yields no device and sends no init notification.
    if (!param) return nullptr;
    // The init delegate hears of the start before the units exist; if any later step fails the
    // caller gets nullptr, and the device's destructor releases what was built.
    if (const auto d = captureInitDelegate.lock()) d->onTRVAudioCaptureInit();
    // Made with make_shared before setupNotification, whose weak_from_this would be empty
    // otherwise.
    auto device = std::make_shared<TRVAudioCaptureDevice>(std::move(param), std::move(captureInitDelegate));
    device->setupAVAudioSession();
    device->setupNotification();
    device->setDevice(TRVAudioiOSDevice::currentInputDevice());
    // Each step checks the state the previous one left, so the first failure ends the chain.
    if (!device->setupAudioComponentInstance() || !device->setupIOAudioUnit() || !device->initializeAudioUnit() ||
        !device->startAudioUnit())
        return nullptr;
    return device;
}

TRVAudioCaptureDevice::TRVAudioCaptureDevice(std::shared_ptr<TRVAudioModuleParamContext> param,
                                             std::weak_ptr<TRVAudioCaptureSetUpDelegate> captureInitDelegate)
    : param_(std::move(param)), isUseAudioPreProcess_(param_->isUseAudioPreProcess()),
      captureInitDelegate_(std::move(captureInitDelegate)) {}

TRVAudioCaptureDevice::~TRVAudioCaptureDevice() {
    // Units are disposed of first so no callback reaches this object while it is being taken down;
    // then UnInit is posted and the observers are removed.
    destroyAudioComponentInstance();
    NSNotificationCenter::defaultCenter()->post(kTRVAudioCaptureUnInitNotificationName);
    TRVAudioSession::sharedInstance()->removeObserverNotify();
    endObserving();
}

// An empty description until initializeAudioUnit has stored a format.
AudioStreamBasicDescription TRVAudioCaptureDevice::captureFormat() const {
    const auto f = captureFormat_.load();
    return f ? *f : AudioStreamBasicDescription{};
}

AudioStreamBasicDescription TRVAudioCaptureDevice::playbackFormat() const {
    const auto f = playbackFormat_.load();
    return f ? *f : AudioStreamBasicDescription{};
}

// Results are ignored here; after a failing step the following ones find the wrong state and
// return false.
void TRVAudioCaptureDevice::openAudioCaptureDevice() {
    std::lock_guard lock(unitMutex_);
    setupAudioComponentInstance();
    setupIOAudioUnit();
    initializeAudioUnit();
    startAudioUnit();
}

void TRVAudioCaptureDevice::closeAudioCaptureDevice() {
    std::lock_guard lock(unitMutex_);
    stopAudioUnit();
    uninitializeAudioUnit();
    destroyAudioComponentInstance();
}

// Close and open run under one hold of the lock, so no other unit call runs in between.
void TRVAudioCaptureDevice::resetAudioCaptureDevice() {
    std::lock_guard lock(unitMutex_);
    closeAudioCaptureDevice();
    openAudioCaptureDevice();
}

// The same policy as the manager's session setup, without the I/O buffer request and always
// skipping when category, options and mode match; false means skipped or failed.
bool TRVAudioCaptureDevice::setupAVAudioSession() {
    if (param_->disEnableAudioSessionConfigration()) return false;
    const auto session = TRVAudioSession::sharedInstance();
    const std::string category = param_->category().value_or("");
    const std::string mode = param_->mode().value_or("");
    if (session->getCategory() == category && session->getCategoryOptions() == param_->options() &&
        session->getMode() == mode)
        return false;
    NSErrorPtr error;
    session->setCategory(category, &error);
    if (!TRVAudioModuleUtil::audioStatus(0, "[Audio][IO] setupAVAudioSession: set audioSession Category error", error))
        return false;
    error.reset();
    session->setMode(mode, &error);
    if (!TRVAudioModuleUtil::audioStatus(0, "[Audio][IO] setupAVAudioSession: set audioSession Mode error", error))
        return false;
    error.reset();
    session->setCategory(category, param_->options(), &error);
    if (!TRVAudioModuleUtil::audioStatus(0, "[Audio][IO] setupAVAudioSession: set audioSession CategoryOptions error",
                                         error))
        return false;
    error.reset();
    session->setActive(true, &error);
    return TRVAudioModuleUtil::audioStatus(0, "[Audio][IO] setupAVAudioSession: set audioSession Active error", error);
}

bool TRVAudioCaptureDevice::setupAudioComponentInstance() {
    std::lock_guard lock(unitMutex_);
    // Units from an earlier set-up (a media-services reset, a second open) are released first:
    // left alone they would keep their device streams running.
    if (inputAudioUnit_.load() || outputAudioUnit_.load()) destroyAudioComponentInstance();
    // Both units come from the same component: voice processing when preprocessing was chosen at
    // construction, plain RemoteIO otherwise.
    const AudioComponentDescription description{
        kAudioUnitType_Output, isUseAudioPreProcess_ ? kAudioUnitSubType_VoiceProcessingIO : kAudioUnitSubType_RemoteIO,
        kAudioUnitManufacturer_Apple, 0, 0};
    TRVAudioLog(1, "[Audio][IO] setupAudioComponentInstance: AudioUnit is using %s", isUseAudioPreProcess_ ? "VPIO" : "RIOC");
    AudioComponent component = AudioComponentFindNext(nullptr, &description);
    AudioUnit input = nullptr;
    if (!check(AudioComponentInstanceNew(component, &input), "[Audio][IO] setupAudioComponentInstance: inputAudioUnit error"))
        return false;
    // The input unit is stored before the output unit is made, so a failure on the output leaves
    // it for the next destroy to dispose of; state_ is then not advanced.
    inputAudioUnit_.store(input);
    AudioUnit output = nullptr;
    if (!check(AudioComponentInstanceNew(component, &output),
               "[Audio][IO] setupAudioComponentInstance: outputAudioUnit error"))
        return false;
    outputAudioUnit_.store(output);
    state_.store(kCreated);
    TRVAudioLog(1, "[Audio][IO] setupAudioComponentInstance: success");
    return true;
}

bool TRVAudioCaptureDevice::setupIOAudioUnit() {
    std::lock_guard lock(unitMutex_);
    // Both units are configured even when the first fails; state_ moves to kSetUp only when both
    // succeed.
    const bool input = setupInputAudioUnit();
    const bool output = setupOutputAudioUnit();
    if (!input || !output) return false;
    state_.store(kSetUp);
    return true;
}

bool TRVAudioCaptureDevice::setupInputAudioUnit() {
    std::lock_guard lock(unitMutex_);
    // Runs only right after creation.
    if (state_.load() != kCreated) return false;
    AudioUnit unit = inputAudioUnit_.load();
    UInt32 agc = 0;
    // AGC is set only on the voice-processing unit; with RemoteIO the log shows 0.
    if (isUseAudioPreProcess_) {
        agc = param_->enableAgc() ? 1 : 0;
        AudioUnitSetProperty(unit, kAUVoiceIOProperty_VoiceProcessingEnableAGC, kAudioUnitScope_Global, 0, &agc, sizeof agc);
    }
    TRVAudioLog(1, "[Audio][IO] setupInputAudioUnit: inputAudioUnit EnableAGC Global %d", static_cast<int>(agc));
    const UInt32 maxFrames = kMaxFramesPerSlice;
    if (!check(AudioUnitSetProperty(unit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, &maxFrames,
                                    sizeof maxFrames),
               "[Audio][IO] setupInputAudioUnit: inputAudioUnit MaximumFramesPerSlice Global 0 error"))
        return false;
    const UInt32 on = 1;
    const UInt32 off = 0;
    // Bus 1 is the microphone side and bus 0 the speaker side: this unit enables input and
    // disables output, so it only captures.
    if (!check(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, &on, sizeof on),
               "[Audio][IO] setupInputAudioUnit: inputAudioUnit EnableIO scopeInput 1 error"))
        return false;
    if (!check(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, &off, sizeof off),
               "[Audio][IO]setupInputAudioUnit: inputAudioUnit EnableIO scopeOutput 0 error"))
        return false;
    // The callback gets the raw this as its context; the destructor disposes of the units before
    // anything else so the callback does not outlive the object.
    const AURenderCallbackStruct callback{TRVAudioCaptureDeviceInputProc, this};
    if (!check(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 1, &callback,
                                    sizeof callback),
               "[Audio][IO] setupInputAudioUnit: inputAudioUnit SetInputCallback Global 1 error"))
        return false;
    TRVAudioLog(1, "[Audio][IO] setupInputAudioUnit: success");
    return true;
}

bool TRVAudioCaptureDevice::setupOutputAudioUnit() {
    std::lock_guard lock(unitMutex_);
    if (state_.load() != kCreated) return false;
    AudioUnit unit = outputAudioUnit_.load();
    const UInt32 on = 1;
    const UInt32 off = 0;
    // The mirror of the input unit: input off and output on, so this unit only plays.
    if (!check(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, &off, sizeof off),
               "[Audio][IO] setupOutputAudioUnit: outputAudioUnit EnableIO scopeInput 1 error"))
        return false;
    if (!check(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, &on, sizeof on),
               "[Audio][IO] setupOutputAudioUnit: outputAudioUnit EnableIO scopeOutput 0 error"))
        return false;
    // The render callback on bus 0 asks onRender to fill each output buffer.
    const AURenderCallbackStruct callback{TRVAudioCaptureDeviceOutputProc, this};
    if (!check(AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Global, 0, &callback,
                                    sizeof callback),
               "[Audio][IO] setupOutputAudioUnit: SetRenderCallback Global 0 error"))
        return false;
    TRVAudioLog(1, "[Audio][IO] setupOutputAudioUnit: success");
    return true;
}

bool TRVAudioCaptureDevice::initializeBoth(const char* text) {
    // Both are initialized even when the first fails, so each status is logged.
    const OSStatus input = AudioUnitInitialize(inputAudioUnit_.load());
    const OSStatus output = AudioUnitInitialize(outputAudioUnit_.load());
    return checkBoth(input, output, text);
}

bool TRVAudioCaptureDevice::initializeAudioUnit() {
    std::lock_guard lock(unitMutex_);
    if (state_.load() != kSetUp) return false;
    const auto session = TRVAudioSession::sharedInstance();
    // A Bluetooth route gets the 16000 Hz preferred rate; the error of that request is ignored.
    if (TRVAudioSession::isUsingBluetooth()) {
        NSErrorPtr ignored;
        session->setPreferredSampleRate(kBluetoothSampleRate, &ignored);
    }
    const auto captureRate = static_cast<float>(param_->captureSampleRate());
    // A playback rate of 0 means the capture rate, as at the module's set-up.
    const auto playbackRate = param_->playbackSampleRate() > 0 ? static_cast<float>(param_->playbackSampleRate()) : captureRate;
    const auto capture = TRVAudioModuleUtil::commonOutputAudioFormat(captureRate);
    const auto playback = TRVAudioModuleUtil::commonOutputAudioFormat(playbackRate);
    // The formats are stored before they are applied, so onInput sizes its buffer from the same
    // format the unit is given.
    captureFormat_.store(std::make_shared<const AudioStreamBasicDescription>(capture));
    playbackFormat_.store(std::make_shared<const AudioStreamBasicDescription>(playback));
    // The capture format goes on the output scope of bus 1, the side captured audio is read from;
    // the playback format on the input scope of bus 0, the side the app feeds.
    if (!check(AudioUnitSetProperty(inputAudioUnit_.load(), kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1,
                                    &capture, sizeof capture),
               "[Audio][IO] initializeAudioUnit: StreamFormat Output error"))
        return false;
    if (!check(AudioUnitSetProperty(outputAudioUnit_.load(), kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0,
                                    &playback, sizeof playback),
               "[Audio][IO] initializeAudioUnit: StreamFormat Input error"))
        return false;
    static constexpr const char* kFailed = "[Audio][IO] initializeAudioUnit: AudioUnitInitialize failed error";
    bool initialized = initializeBoth(kFailed);
    // One attempt plus up to kInitializeRetries retries; when every attempt fails this takes about
    // 300 ms.
    for (int retry = 0; !initialized && retry < kInitializeRetries; ++retry) {
        ::usleep(kInitializeRetryWaitUs);
        initialized = initializeBoth(kFailed);
    }
    if (!initialized) {
        // Logs one fixed error after the last attempt; state_ stays kSetUp, so a later call can
        // try again.
        check(kAudioUnitErr_FailedInitialization, "[Audio][IO] initializeAudioUnit: AudioUnitInitialize failed 3 error");
        return false;
    }
    state_.store(kInitialized);
    TRVAudioLog(1, "[Audio][IO] initializeAudioUnit: success");
    return true;
}

bool TRVAudioCaptureDevice::stopBoth(const char* text) {
    const OSStatus input = AudioOutputUnitStop(inputAudioUnit_.load());
    const OSStatus output = AudioOutputUnitStop(outputAudioUnit_.load());
    return checkBoth(input, output, text);
}

bool TRVAudioCaptureDevice::uninitializeBoth(const char* text) {
    const OSStatus input = AudioUnitUninitialize(inputAudioUnit_.load());
    const OSStatus output = AudioUnitUninitialize(outputAudioUnit_.load());
    return checkBoth(input, output, text);
}

bool TRVAudioCaptureDevice::startAudioUnit() {
    std::lock_guard lock(unitMutex_);
    if (state_.load() != kInitialized) return false;
    const OSStatus input = AudioOutputUnitStart(inputAudioUnit_.load());
    const OSStatus output = AudioOutputUnitStart(outputAudioUnit_.load());
    if (!checkBoth(input, output, "[Audio][IO] startAudioUnit: AudioOutputUnitStart error")) {
        // The unit that did start is stopped too, so that nothing runs in the set-up state.
        AudioOutputUnitStop(inputAudioUnit_.load());
        AudioOutputUnitStop(outputAudioUnit_.load());
        AudioUnitUninitialize(inputAudioUnit_.load());
        AudioUnitUninitialize(outputAudioUnit_.load());
        // kSetUp after the rollback lets the next initializeAudioUnit run again.
        state_.store(kSetUp);
        return false;
    }
    state_.store(kStarted);
    // The init delegate is told only after both units have started.
    if (const auto d = captureInitDelegate_.lock()) d->onTRVAudioCaptureStarted();
    TRVAudioLog(1, "[Audio][IO] startAudioUnit: success");
    return true;
}

bool TRVAudioCaptureDevice::stopAudioUnit() {
    std::lock_guard lock(unitMutex_);
    TRVAudioLog(1, "[Audio][IO] stopAudioUnit");
    if (state_.load() != kStarted) {
        TRVAudioLog(1, "[Audio][IO] stopAudioUnit error : audio not start");
        return false;
    }
    // If stopping fails, state_ stays kStarted.
    if (!stopBoth("[Audio][IO] stopAudioUnit: AudioOutputUnitStop error")) return false;
    state_.store(kInitialized);
    TRVAudioLog(1, "[Audio][IO] stopAudioUnit: success");
    return true;
}

bool TRVAudioCaptureDevice::uninitializeAudioUnit() {
    std::lock_guard lock(unitMutex_);
    // Only from kInitialized, and back to kSetUp, which initializeAudioUnit needs to run again.
    if (state_.load() != kInitialized) return false;
    if (!uninitializeBoth("[Audio][IO] uninitializeAudioUnit: AudioUnitUninitialize error")) return false;
    state_.store(kSetUp);
    TRVAudioLog(1, "[Audio][IO] uninitializeAudioUnit: success");
    return true;
}

bool TRVAudioCaptureDevice::destroyAudioComponentInstance() {
    std::lock_guard lock(unitMutex_);
    // Running units are first stepped back to set-up before disposal; with no units the call only
    // logs success.
    if (inputAudioUnit_.load() || outputAudioUnit_.load()) {
        if (state_.load() == kStarted) stopAudioUnit();
        if (state_.load() == kInitialized) uninitializeAudioUnit();
        // Each unit that exists is disposed of and forgotten; one that cannot be is kept.
        bool disposed = true;
        for (auto* slot : {&inputAudioUnit_, &outputAudioUnit_}) {
            AudioUnit unit = slot->load();
            if (!unit) continue;
            if (!check(AudioComponentInstanceDispose(unit),
                       "[Audio][IO] destroyAudioComponentInstance: AudioComponentInstanceDispose error")) {
                disposed = false;
                continue;
            }
            slot->store(nullptr);
        }
        // False while any unit remains, and a later call tries that unit again.
        if (!disposed) return false;
    }
    TRVAudioLog(1, "[Audio][IO] destroyAudioComponentInstance : success");
    return true;
}

TRVAudioiOSDevicePtr TRVAudioCaptureDevice::device() {
    std::lock_guard lock(deviceMutex_);
    return device_;
}

// Null and equal devices are ignored; a new device is made the preferred input before it is
// stored.
void TRVAudioCaptureDevice::setDevice(const TRVAudioiOSDevicePtr& device) {
    if (!device) return;
    std::lock_guard lock(deviceMutex_);
    if (device_ && device->isEqual(*device_)) return;
    TRVAudioModuleUtil::preferInputDevice(*device);
    device_ = device;
}

void TRVAudioCaptureDevice::setupNotification() {
    // Session callbacks reach the TRVAudioSessionNotify overrides below.
    TRVAudioSession::sharedInstance()->addObserverNotify(weak_from_this());
    std::weak_ptr<TRVAudioCaptureDevice> weak = weak_from_this();
    const auto center = NSNotificationCenter::defaultCenter();
    std::lock_guard lock(tokensMutex_);
    // A repeated call adds no second pair of observers.
    if (!applicationTokens_.empty()) return;
    applicationTokens_.push_back(center->addObserver(UIApplicationDidEnterBackgroundNotification, [weak](const NSNotification& n) {
        if (const auto self = weak.lock()) self->handleMediaEnterBackground(n);
    }));
    applicationTokens_.push_back(center->addObserver(UIApplicationWillEnterForegroundNotification, [weak](const NSNotification& n) {
        if (const auto self = weak.lock()) self->handleMediaEnterForeground(n);
    }));
}

void TRVAudioCaptureDevice::endObserving() {
    std::vector<NSNotificationObserverToken> tokens;
    {
        std::lock_guard lock(tokensMutex_);
        // Swapped out under the lock and removed after it, leaving the list empty.
        tokens.swap(applicationTokens_);
    }
    const auto center = NSNotificationCenter::defaultCenter();
    for (const auto& t : tokens) center->removeObserver(t);
}

void TRVAudioCaptureDevice::handleMediaEnterBackground(const NSNotification&) {
    TRVAudioLog(1, "[Audio][Device] AVAudioSession handleMediaEnterBackground");
    // Only the flag changes; the units keep running.
    isEnterBackground_.store(true);
}

void TRVAudioCaptureDevice::handleMediaEnterForeground(const NSNotification&) {
    TRVAudioLog(1, "[Audio][Device] AVAudioSession handleMediaEnterForeground");
    isEnterBackground_.store(false);
    // exchange clears the flag as it reads it, so one interruption restarts at most once here.
    if (wasAudioInterreputed_.exchange(false)) restartAfterInterruption();
}

void TRVAudioCaptureDevice::restartAfterInterruption() {
    std::lock_guard lock(unitMutex_);
    // An interruption leaves the units at kSetUp, so initialize and start are enough; when the
    // units are already started, both steps return false and nothing changes.
    setupAVAudioSession();
    initializeAudioUnit();
    startAudioUnit();
}

void TRVAudioCaptureDevice::TRVAudioSessionNotifyInterruptionisBegan(bool began) {
    if (began) {
        if (const auto d = delegate()) d->TRVAudioSessionInterruptionBegan();
        wasAudioInterreputed_.store(true);
        // Stop then uninitialize leaves state_ at kSetUp, which initializeAudioUnit needs on
        // resume.
        std::lock_guard lock(unitMutex_);
        stopAudioUnit();
        uninitializeAudioUnit();
        return;
    }
    // In the background the restart waits for handleMediaEnterForeground, since the flag stays
    // set.
    if (!isEnterBackground_.load()) {
        std::lock_guard lock(unitMutex_);
        initializeAudioUnit();
        startAudioUnit();
    }
    if (const auto d = delegate()) d->TRVAudioSessionInterruptionEnded();
}

void TRVAudioCaptureDevice::TRVAudioSessionNotifySilenceSecondaryAudioHintIsBagan(bool began) {
    // The silence hint is handled exactly as an interruption: its begin stops the units and its
    // end starts them again.
    TRVAudioSessionNotifyInterruptionisBegan(began);
}

void TRVAudioCaptureDevice::TRVAudioSessionNotifyRouteChangeNewDeviceAvailableOrOldDeviceUnavailable(
    bool other, const NSNotification& notify) {
    if (!other && wasAudioInterreputed_.exchange(false)) restartAfterInterruption();
    if (const auto d = delegate()) d->TRVAudioRouteChanged(notify);
    const auto* reason = notify.userInfoValue<uint64_t>(AVAudioSessionRouteChangeReasonKey);
    if (!reason) return;
    const auto session = TRVAudioSession::sharedInstance();
    NSErrorPtr ignored;
    // On a 48000 Hz built-in route a Bluetooth headset arrives, so 48000 is saved and 16000
    // preferred; when it is removed and no Bluetooth remains, 48000 is preferred again. A saved
    // rate of 0 or less is not applied.
    if (*reason == AVAudioSessionRouteChangeReasonOldDeviceUnavailable && !TRVAudioSession::isUsingBluetooth()) {
        const double preferred = preferredSampleRate_.load();
        TRVAudioLog(1, "[Audio][Device] not isBluetooth preferredSampleRate  pre:%f , after : %f", session->getSampleRate(),
                    preferred);
        if (preferred > 0) session->setPreferredSampleRate(preferred, &ignored);
    } else if (*reason == AVAudioSessionRouteChangeReasonNewDeviceAvailable && TRVAudioSession::isUsingBluetooth()) {
        preferredSampleRate_.store(session->getSampleRate());
        session->setPreferredSampleRate(kBluetoothSampleRate, &ignored);
        TRVAudioLog(1, "[Audio][Device] isBluetooth preferredSampleRate  pre:%f , after : %f", preferredSampleRate_.load(),
                    session->getSampleRate());
    }
    // Both reasons re-pin the input device; other reasons leave it as it is.
    if (*reason == AVAudioSessionRouteChangeReasonNewDeviceAvailable ||
        *reason == AVAudioSessionRouteChangeReasonOldDeviceUnavailable)
        setDevice(TRVAudioiOSDevice::currentInputDevice());
}

void TRVAudioCaptureDevice::TRVAudioSessionNotifyMediaServicesWereLost() { updateAudioSessionAfterEvent(false); }

void TRVAudioCaptureDevice::TRVAudioSessionNotifyMediaServicesWereReset() {
    updateAudioSessionAfterEvent(true);
    // Session, creation, configuration, initialization and start all run under one hold of the
    // lock.
    std::lock_guard lock(unitMutex_);
    setupAVAudioSession();
    // The set-up disposes of the units the reset left behind before it makes new ones.
    setupAudioComponentInstance();
    setupIOAudioUnit();
    initializeAudioUnit();
    startAudioUnit();
}

void TRVAudioCaptureDevice::updateAudioSessionAfterEvent(bool active) {
    TRVAudioModuleUtil::updateAudioSessionAfterEvent(active);
}

// Runs on the capture thread for every input callback; with no unit or no format yet, nothing is
// rendered.
OSStatus TRVAudioCaptureDevice::onInput(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time, UInt32 bus,
                                        UInt32 frames) {
    AudioUnit unit = inputAudioUnit_.load();
    const auto format = captureFormat_.load();
    if (!unit || !format) return noErr;
    // A new zeroed buffer each call, frames × bytes per frame: 512 frames of 4 bytes each give
    // 2048 bytes.
    std::vector<uint8_t> bytes(static_cast<size_t>(frames) * format->mBytesPerFrame, 0);
    // One buffer carries all channels, as the capture format describes them.
    AudioBufferList list{AudioBuffer{format->mChannelsPerFrame, static_cast<UInt32>(bytes.size()), bytes.data()}};
    const OSStatus status = AudioUnitRender(unit, flags, time, bus, frames, &list);
    // When muted, the rendered audio is zeroed but still delivered, so consumers keep receiving
    // timed buffers of silence.
    if (param_->isMuted()) zeroBuffers(list);
    if (status == noErr) {
        // Both delegate overloads get the same buffer, and only when rendering succeeded; the
        // render status goes back to the unit either way.
        if (const auto d = captureDelegate()) {
            d->onCaptured(list, frames);
            d->onCaptured(list, frames, time);
        }
    }
    return status;
}

OSStatus TRVAudioCaptureDevice::onRender(AudioUnitRenderActionFlags* flags, UInt32 frames, AudioBufferList* list) {
    if (!list) return noErr;
    if (const auto d = playbackDelegate()) {
        d->onPlayback(*list, frames);
        return noErr;
    }
    // With no playback delegate the output is flagged silent and its first buffer is zeroed.
    if (flags) *flags |= kAudioUnitRenderAction_OutputIsSilence;
    if (!list->mBuffers.empty() && list->mBuffers[0].mData)
        std::memset(list->mBuffers[0].mData, 0, list->mBuffers[0].mDataByteSize);
    return noErr;
}

// The callback's data pointer is unused; onInput renders into its own buffer.
OSStatus TRVAudioCaptureDeviceInputProc(void* inRefCon, AudioUnitRenderActionFlags* ioActionFlags,
                                        const AudioTimeStamp* inTimeStamp, UInt32 inBusNumber, UInt32 inNumberFrames,
                                        AudioBufferList*) {
    if (!inRefCon) return noErr;
    return static_cast<TRVAudioCaptureDevice*>(inRefCon)->onInput(ioActionFlags, inTimeStamp, inBusNumber, inNumberFrames);
}

OSStatus TRVAudioCaptureDeviceOutputProc(void* inRefCon, AudioUnitRenderActionFlags* ioActionFlags, const AudioTimeStamp*,
                                         UInt32, UInt32 inNumberFrames, AudioBufferList* ioData) {
    // The context is the device registered in setupOutputAudioUnit.
    if (!inRefCon) return noErr;
    return static_cast<TRVAudioCaptureDevice*>(inRefCon)->onRender(ioActionFlags, inNumberFrames, ioData);
}
