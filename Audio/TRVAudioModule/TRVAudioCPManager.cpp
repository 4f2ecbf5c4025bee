/*
 * Runs the shared audio I/O manager: setup applies the parameter context to the audio session and
 * pins the current route's devices, the create and destroy calls build and tear down the capture
 * input, its format converter and the playback output, and the forwarding methods act on whichever
 * of these exist. Captured buffers go from the capture input through the converter to the source
 * delegate, while the playback output pulls from that delegate or gets silence. The recursive
 * mutex guards the context, the units and the devices; getters copy a shared pointer out under it,
 * so callers use a unit without holding the lock. Session and application notifications stop
 * capture and playback when an interruption begins, and restart them when it ends, on a route
 * change or on return to the foreground.
 */
#include "Audio/TRVAudioModule/TRVAudioCPManager.h"

#include "Platform/CoreFoundation/Immortal.h"

#include <cstring>

#include "Audio/TRVAudioModule/TRVAudioIONotifications.h"
#include "Audio/TRVAudioModule/TRVAudioModuleUtil.h"
#include "Platform/UIKit/UIApplication.h"

namespace {

// Yields an empty string for a null error, so the log line still has text to print.
std::string errorText(const NSErrorPtr& error) { return error ? error->localizedDescription() : std::string(); }

}  // namespace

// observeLifeCycle runs after make_shared because weak_from_this is empty until a shared_ptr owns
// the object; an instance built directly with make_shared gets no lifecycle relays, since this is
// the only call of that private method.
std::shared_ptr<TRVAudioCPManager> TRVAudioCPManager::sharedInstance() {
    static Immortal<std::shared_ptr<TRVAudioCPManager>> instance([] {
        auto manager = std::make_shared<TRVAudioCPManager>();
        manager->observeLifeCycle();
        return manager;
    }());
    return *instance;
}

TRVAudioCPManager::TRVAudioCPManager() {
    // The completion captures the raw this and receives the converter's output, passing the
    // converted buffers to the current source delegate or dropping them when the delegate is gone.
    // It is built once here, and onCaptured hands it to whichever converter is current.
    captureCompletion_ = [this](AudioBufferList& list, uint32_t frames) {
        if (const auto d = sourceDelegate_.load().lock()) d->onCaptured(list, frames);
    };
}

TRVAudioCPManager::~TRVAudioCPManager() {
    // Removes the observers that remain: the lifecycle ones, which only the destructor removes,
    // and the application ones when destoryAudioCP has not already swapped them out.
    const auto center = NSNotificationCenter::defaultCenter();
    for (const auto& t : lifeCycleTokens_) center->removeObserver(t);
    for (const auto& t : applicationTokens_) center->removeObserver(t);
}

void TRVAudioCPManager::observeLifeCycle() {
    // Each observer holds only a weak pointer, so it does not keep the manager alive, and a
    // notification posted after the manager is gone does nothing.
    std::weak_ptr<TRVAudioCPManager> weak = weak_from_this();
    const auto center = NSNotificationCenter::defaultCenter();
    // relay captures by reference and is used only within this call; each call registers one
    // observer for a notification name and calls the given lifecycle method through a pointer to
    // member.
    auto relay = [&](const char* name, void (TRVAudioCPLifeCycleDelegate::*method)()) {
        lifeCycleTokens_.push_back(center->addObserver(name, [weak, method](const NSNotification&) {
            const auto self = weak.lock();
            if (!self) return;
            // The delegate is looked up when the notification arrives, so setLifeCycleDelegate may
            // be called before or after the observers exist.
            if (const auto d = self->lifeCycleDelegate_.load().lock()) ((*d).*method)();
        }));
    };
    // The six calls map the init, uninit and init-failed notifications of capture and of playback
    // each to the delegate method of the same meaning.
    relay(kTRVAudioCaptureInitNotificationName, &TRVAudioCPLifeCycleDelegate::onTRVAudioCaptureInit);
    relay(kTRVAudioCaptureUnInitNotificationName, &TRVAudioCPLifeCycleDelegate::onTRVAudioCaptureUnInit);
    relay(kTRVAudioCaptureInitFailedNotificationName, &TRVAudioCPLifeCycleDelegate::onTRVAudioCaptureInitFailed);
    relay(kTRVAudioPlaybackInitNotificationName, &TRVAudioCPLifeCycleDelegate::onTRVAudioPlaybackInit);
    relay(kTRVAudioPlaybackUnInitNotificationName, &TRVAudioCPLifeCycleDelegate::onTRVAudioPlaybackUnInit);
    relay(kTRVAudioPlaybackInitFailedNotificationName, &TRVAudioCPLifeCycleDelegate::onTRVAudioPlaybackInitFailed);
}

std::shared_ptr<TRVAudioModuleParamContext> TRVAudioCPManager::param() {
    std::lock_guard lock(mutex_);
    return param_;
}

std::shared_ptr<TRVAudioCaptureInput> TRVAudioCPManager::capture() {
    std::lock_guard lock(mutex_);
    return capture_;
}

std::shared_ptr<TRVAudioPlaybackOutput> TRVAudioCPManager::player() {
    std::lock_guard lock(mutex_);
    return player_;
}

TRVAudioiOSDevicePtr TRVAudioCPManager::inputDevice() {
    std::lock_guard lock(mutex_);
    return inputDevice_;
}

TRVAudioiOSDevicePtr TRVAudioCPManager::outputDevice() {
    std::lock_guard lock(mutex_);
    return outputDevice_;
}

// param must not be null; it is dereferenced on the next line without a check.
void TRVAudioCPManager::setupAudioCPWithParaCtx(std::shared_ptr<TRVAudioModuleParamContext> param,
                                                std::weak_ptr<TRVAudioCPSourceDelegate> sourceDelegate,
                                                std::weak_ptr<TRVAudioCPStateDelegate> stateDelegate) {
    // A playback rate of 0 means the capture rate: with capture 48000 and playback 0, the context
    // ends up at 48000 for both, and later format queries read that value.
    if (param->playbackSampleRate() == 0) param->setPlaybackSampleRate(param->captureSampleRate());
    {
        std::lock_guard lock(mutex_);
        param_ = param;
    }
    sourceDelegate_.store(std::move(sourceDelegate));
    stateDelegate_.store(std::move(stateDelegate));
    TRVAudioLog(1, "[Audio][IO][CP] setup");
    // The application's own session configuration is saved before this module changes it, so
    // destoryAudioCP can restore it; during a reset cycle both the save and the restore are
    // skipped, so the configuration saved by the first setup is kept.
    if (!isReseting_.load()) TRVAudioModuleUtil::saveAudioSessionConfiguration(*param);
    // Passing true lets the call return early when category, options and mode already match the
    // context.
    setupAVAudioSession(true);
    updateDevice();
    // Registers with the session wrapper, so interruptions, route changes and media-services
    // events reach the TRVAudioSessionNotify overrides below.
    TRVAudioSession::sharedInstance()->addObserverNotify(weak_from_this());
    std::weak_ptr<TRVAudioCPManager> weak = weak_from_this();
    const auto center = NSNotificationCenter::defaultCenter();
    // The lock is held to the end, so the emptiness check and the registration happen as one step;
    // a repeated setup without destoryAudioCP in between adds no second pair of observers.
    std::lock_guard lock(mutex_);
    if (!applicationTokens_.empty()) return;
    applicationTokens_.push_back(center->addObserver(UIApplicationDidEnterBackgroundNotification, [weak](const NSNotification&) {
        if (const auto self = weak.lock()) self->handleEnterBackground();
    }));
    applicationTokens_.push_back(center->addObserver(UIApplicationWillEnterForegroundNotification, [weak](const NSNotification&) {
        if (const auto self = weak.lock()) self->handleEnterForeground();
    }));
}

void TRVAudioCPManager::destoryAudioCP() {
    TRVAudioLog(1, "[Audio][IO][CP] destory");
    // Session callbacks are stopped first, so no interruption or route handler starts units again
    // while the manager is being taken down.
    TRVAudioSession::sharedInstance()->removeObserverNotify();
    std::vector<NSNotificationObserverToken> tokens;
    std::shared_ptr<TRVAudioModuleParamContext> param;
    {
        std::lock_guard lock(mutex_);
        // The tokens are swapped out under the lock and removed after it is released, leaving the
        // list empty, so the next setup registers the observers again. param_ stays set, so the
        // format queries keep using it.
        tokens.swap(applicationTokens_);
        param = param_;
    }
    const auto center = NSNotificationCenter::defaultCenter();
    for (const auto& t : tokens) center->removeObserver(t);
    // The saved configuration is restored only outside a reset and only when a context was ever
    // set.
    if (!isReseting_.load() && param) TRVAudioModuleUtil::resumeAudioSessionConfiguration(*param);
}

// Returns true only when all four session steps succeed; it returns false both when it does
// nothing (no context, configuration disabled, or already matching with skipWhenMatching) and when
// a step fails, so callers cannot tell these cases apart.
bool TRVAudioCPManager::setupAVAudioSession(bool skipWhenMatching) {
    const auto session = TRVAudioSession::sharedInstance();
    const auto param = this->param();
    TRVAudioLog(1, "[Audio][Device] Previous audiosession: %s",
                TRVAudioModuleUtil::dictionaryDescription(TRVAudioModuleUtil::logAudioSessionInfo()).c_str());
    TRVAudioModuleUtil::sharedInstance()->printCurrentAudioInputsAndOutputs();
    if (!param || param->disEnableAudioSessionConfigration()) return false;
    const std::string category = param->category().value_or("");
    const std::string mode = param->mode().value_or("");
    if (skipWhenMatching && session->getCategory() == category && session->getCategoryOptions() == param->options() &&
        session->getMode() == mode)
        return false;
    // One error holder is reused by every step; the buffer request first asks for about 22 ms per
    // I/O cycle, roughly 1056 frames at 48 kHz, which the session may round to another size.
    NSErrorPtr error;
    // Not checked by itself; its error must not fail the next check either.
    session->setPreferredIOBufferDuration(0.022, &error);
    error.reset();
    // Category, mode and category-with-options are applied in that order, and the error is reset
    // before each call, so one step's failure is reported only by its own check.
    session->setCategory(category, &error);
    if (!TRVAudioModuleUtil::audioStatus(0, "[Audio][Device] set audioSession Category error", error)) return false;
    error.reset();
    session->setMode(mode, &error);
    if (!TRVAudioModuleUtil::audioStatus(0, "[Audio][Device]  set audioSession Mode error", error)) return false;
    error.reset();
    session->setCategory(category, param->options(), &error);
    if (!TRVAudioModuleUtil::audioStatus(0, "[Audio][Device]  set audioSession CategoryOptions error", error)) return false;
    error.reset();
    // Activation comes last, after category, mode and options are in place; the state after it is
    // logged for comparison with the state logged before.
    session->setActive(true, &error);
    if (!TRVAudioModuleUtil::audioStatus(0, "[Audio][Device] set audioSession Active error", error)) return false;
    TRVAudioLog(1, "[Audio][Device] Current audiosession: %s",
                TRVAudioModuleUtil::dictionaryDescription(TRVAudioModuleUtil::logAudioSessionInfo()).c_str());
    TRVAudioModuleUtil::sharedInstance()->printCurrentAudioInputsAndOutputs();
    return true;
}

// Input is pinned before output; each update does nothing when the route reports no device or the
// same device as before.
void TRVAudioCPManager::updateDevice() {
    updateInputDevice(TRVAudioiOSDevice::currentInputDevice());
    updateOutputDevice(TRVAudioiOSDevice::currentOutputDevice());
}

void TRVAudioCPManager::updateInputDevice(const TRVAudioiOSDevicePtr& device) {
    if (!device) return;
    std::lock_guard lock(mutex_);
    // An equal device is not preferred again, so repeated route notifications for an unchanged
    // route make no session calls.
    if (inputDevice_ && device->isEqual(*inputDevice_)) return;
    TRVAudioModuleUtil::preferInputDevice(*device);
    inputDevice_ = device;
}

void TRVAudioCPManager::updateOutputDevice(const TRVAudioiOSDevicePtr& device) {
    if (!device) return;
    std::lock_guard lock(mutex_);
    if (outputDevice_ && device->isEqual(*outputDevice_)) return;
    // Only a device with a data source changes the session's output data source; a failure is
    // logged, and the device is still recorded as current.
    if (device->dataSource()) {
        NSErrorPtr error;
        if (!TRVAudioSession::sharedInstance()->setOutputDataSource(device->dataSource(), &error)) {
            TRVAudioLog(0, "[Audio][Device] Error setting output data source (%s), reason: %s",
                        device->dataSource()->dataSourceName.c_str(), errorText(error).c_str());
        }
    }
    outputDevice_ = device;
}

// The format the converter produces for the source delegate; with no context it falls back to the
// common 44100 Hz format.
AudioStreamBasicDescription TRVAudioCPManager::targetCaptureFormat() {
    const auto param = this->param();
    if (!param) return TRVAudioModuleUtil::commonOutputAudioFormat(44100);
    return TRVAudioModuleUtil::audioCaptureFormat(static_cast<float>(param->captureSampleRate()), param->audioCaptureChannel());
}

void TRVAudioCPManager::createAudioCapture() {
    // The unit and the converter are built outside the lock and then stored under one hold of it,
    // so getters on other threads are not held up while the unit is created.
    const auto target = targetCaptureFormat();
    // The manager passes itself as both source and state delegate, so captured buffers and
    // running-state changes come back to the overrides below.
    auto input = TRVAudioCaptureInput::initWithParaCtx(param(), weak_from_this(), weak_from_this());
    // Converts from the format the unit actually captures to the target; a unit capturing at 16000
    // Hz while the context asks for 48000 Hz gets a 16000-to-48000 converter.
    auto converter = std::make_shared<TRVAudioFormatConvert>(input->captureFormat(), target);
    std::lock_guard lock(mutex_);
    capture_ = std::move(input);
    converter_.store(std::move(converter));
}

void TRVAudioCPManager::destoryAudioCapture() {
    std::shared_ptr<TRVAudioCaptureInput> input;
    std::shared_ptr<TRVAudioFormatConvert> converter;
    {
        std::lock_guard lock(mutex_);
        // With the converter cleared, the capture callback finds null and drops buffers from then
        // on, while the unit itself is stopped after the lock is released.
        input = std::move(capture_);
        converter = converter_.exchange(nullptr);
    }
    if (input) input->stopAudioCapture();
    input.reset();      // disposes of the unit once no capture callback is in flight
    converter.reset();  // waits for a conversion in progress
}

void TRVAudioCPManager::createAudioPlayback() {
    auto output = TRVAudioPlaybackOutput::initWithParaCtx(param(), weak_from_this(), weak_from_this());
    std::lock_guard lock(mutex_);
    player_ = std::move(output);
}

void TRVAudioCPManager::destoryAudioPlayback() {
    std::shared_ptr<TRVAudioPlaybackOutput> output;
    {
        std::lock_guard lock(mutex_);
        // Taken out under the lock and stopped after it is released; the output is let go when
        // this function returns, unless a caller of player() still holds a copy.
        output = std::move(player_);
    }
    if (output) output->stopAudioPlayback();
}

void TRVAudioCPManager::resetAudioCapture() {
    // Each forwarder below copies the unit out with capture() or player() and acts on that copy;
    // with no unit the bool ones return false and the others do nothing.
    if (const auto c = capture()) c->resetAudioCapture();
}
bool TRVAudioCPManager::startAudioCapture() {
    const auto c = capture();
    return c && c->startAudioCapture();
}
bool TRVAudioCPManager::stopAudioCapture() {
    const auto c = capture();
    return c && c->stopAudioCapture();
}
bool TRVAudioCPManager::updateCaptureFormat(const AudioStreamBasicDescription& format) {
    const auto c = capture();
    return c && c->updateCaptureFormat(format);
}
void TRVAudioCPManager::openAudioCapture() {
    if (!capture()) createAudioCapture();
}
void TRVAudioCPManager::resetAudioPlayback() {
    if (const auto p = player()) p->resetAudioPlayback();
}
bool TRVAudioCPManager::startAudioPlayback() {
    const auto p = player();
    return p && p->startAudioPlayback();
}
bool TRVAudioCPManager::stopAudioPlayback() {
    const auto p = player();
    return p && p->stopAudioPlayback();
}
bool TRVAudioCPManager::updatePlaybackFormat(const AudioStreamBasicDescription& format) {
    const auto p = player();
    return p && p->updatePlaybackFormat(format);
}
bool TRVAudioCPManager::updateRenderFormat(const AudioStreamBasicDescription& format) {
    const auto p = player();
    return p && p->updateRenderFormat(format);
}
// With a unit this is the unit's raw capture format, which can differ from the converted format
// the source delegate receives; with none it falls back to the target format.
AudioStreamBasicDescription TRVAudioCPManager::captureFormat() {
    if (const auto c = capture()) return c->captureFormat();
    return targetCaptureFormat();
}
AudioStreamBasicDescription TRVAudioCPManager::playbackFormat() {
    if (const auto p = player()) return p->playbackFormat();
    const auto param = this->param();
    // Without an output this is the common format at the context's playback rate, or at 44100 Hz
    // when no context is set.
    return TRVAudioModuleUtil::commonOutputAudioFormat(param ? static_cast<float>(param->playbackSampleRate()) : 44100.0f);
}
bool TRVAudioCPManager::isCaptureing() {
    const auto c = capture();
    return c && c->isCaptureing();
}
bool TRVAudioCPManager::isPlaying() {
    const auto p = player();
    return p && p->isPlaying();
}
bool TRVAudioCPManager::hasCaptureInput() { return capture() != nullptr; }
bool TRVAudioCPManager::hasPlaybackOutput() { return player() != nullptr; }

// Called on the capture thread for every buffer; the converter is read without mutex_, and a null
// one (after destoryAudioCapture) drops the buffer. The converted result reaches the source
// delegate through captureCompletion_.
void TRVAudioCPManager::onCaptured(AudioBufferList& list, uint32_t frames) {
    const auto converter = converter_.load();
    if (converter) converter->convert(list, frames, captureCompletion_);
}

// This overload bypasses the converter: the delegate gets the unit's raw buffer in the unit's
// capture format, together with its timestamp.
void TRVAudioCPManager::onCaptured(AudioBufferList& list, uint32_t frames, const AudioTimeStamp* timestamp) {
    if (const auto d = sourceDelegate_.load().lock()) d->onCaptured(list, frames, timestamp);
}

void TRVAudioCPManager::onTRVAudioCapturingState(bool running) {
    if (const auto d = stateDelegate_.load().lock()) d->onTRVAudioCapturingState(running);
}

// The format passed in is not used; the converter is rebuilt from the unit's current capture
// format to the target and swapped in, and the capture thread uses it from its next buffer.
void TRVAudioCPManager::onTRVAudioCaptureStreamFormat(const AudioStreamBasicDescription&) {
    const auto c = capture();
    if (!c) return;
    converter_.store(std::make_shared<TRVAudioFormatConvert>(c->captureFormat(), targetCaptureFormat()));
}

// The delegate fills the buffers only when answersPlayback returns true; otherwise every buffer
// that has data is zeroed, so the output plays silence rather than stale memory.
void TRVAudioCPManager::onPlayback(AudioBufferList& list, uint32_t frames) {
    const auto d = sourceDelegate_.load().lock();
    if (d && d->answersPlayback()) {
        d->onPlayback(list, frames);
        return;
    }
    for (auto& b : list.mBuffers) {
        if (b.mData) std::memset(b.mData, 0, b.mDataByteSize);
    }
}

void TRVAudioCPManager::onTRVAudioPlayingState(bool playing) {
    if (const auto d = stateDelegate_.load().lock()) d->onTRVAudioPlayingState(playing);
}

void TRVAudioCPManager::TRVAudioSessionNotifyInterruptionisBegan(bool began) {
    if (began) {
        // When an interruption begins the delegate hears of it first, then the flag is set and
        // both units are stopped.
        if (const auto d = sessionDelegate_.load().lock()) d->TRVAudioSessionInterruptionBegan();
        // The flag is not cleared when the interruption ends, so a later route change or return to
        // the foreground re-applies the session and calls start again.
        wasAudioInterreputed_.store(true);
        stopAudioCapture();
        stopAudioPlayback();
        return;
    }
    // In the background nothing starts here; because the flag is still set, handleEnterForeground
    // does it later.
    if (!isEnterBackground_.load()) {
        startAudioCapture();
        startAudioPlayback();
    }
    if (const auto d = sessionDelegate_.load().lock()) d->TRVAudioSessionInterruptionEnded();
}

void TRVAudioCPManager::TRVAudioSessionNotifyRouteChangeNewDeviceAvailableOrOldDeviceUnavailable(
    bool other, const NSNotification& notify) {
    // With other false and an interruption pending, exchange clears the flag, the session is
    // re-applied without the match shortcut and both units are started.
    if (!other && wasAudioInterreputed_.exchange(false)) {
        setupAVAudioSession(false);
        startAudioCapture();
        startAudioPlayback();
    }
    if (const auto d = sessionDelegate_.load().lock()) d->TRVAudioRouteChanged(notify);
    // Only the new-device and old-device reasons re-pin the devices; a missing reason or any other
    // reason leaves them as they are.
    const auto* reason = notify.userInfoValue<uint64_t>(AVAudioSessionRouteChangeReasonKey);
    if (reason && (*reason == AVAudioSessionRouteChangeReasonNewDeviceAvailable ||
                   *reason == AVAudioSessionRouteChangeReasonOldDeviceUnavailable))
        updateDevice();
}

// Passes false to the utility and touches no unit; the rebuild waits for the reset notification.
void TRVAudioCPManager::TRVAudioSessionNotifyMediaServicesWereLost() { updateAudioSessionAfterEvent(false); }

void TRVAudioCPManager::TRVAudioSessionNotifyMediaServicesWereReset() {
    updateAudioSessionAfterEvent(true);
    // Applies the session even when category, mode and options look unchanged, since the reset may
    // have lost them.
    setupAVAudioSession(false);
    // Each reopen takes down the old unit or graph before it builds the new one.
    if (const auto c = capture()) c->openAudioCapture();
    if (const auto p = player()) p->openAudioPlayback();
}

void TRVAudioCPManager::updateAudioSessionAfterEvent(bool active) { TRVAudioModuleUtil::updateAudioSessionAfterEvent(active); }

// Only the flag changes; capture and playback keep running in the background.
void TRVAudioCPManager::handleEnterBackground() {
    TRVAudioLog(1, "[Audio][Device] AVAudioSession handleMediaEnterBackground");
    isEnterBackground_.store(true);
}

void TRVAudioCPManager::handleEnterForeground() {
    TRVAudioLog(1, "[Audio][Device] AVAudioSession handleMediaEnterForeground");
    isEnterBackground_.store(false);
    // exchange clears the flag as it reads it, so one interruption leads to at most one restart
    // here.
    if (wasAudioInterreputed_.exchange(false)) {
        setupAVAudioSession(false);
        startAudioCapture();
        startAudioPlayback();
    }
}
