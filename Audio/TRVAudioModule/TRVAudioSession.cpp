/*
 * Wraps the platform audio session in a process-wide TRVAudioSession whose instance getters and
 * setters forward unchanged. TRVAudioiOSDevice pairs a port with one of its data sources and
 * enumerates inputs from the available list and outputs from the current route. Static helpers
 * switch category, mode, route and activation, logging each failure. addObserverNotify registers
 * five notification handlers that turn session events into calls on a weakly held delegate. The
 * flag, the delegate and the observer tokens are shared between registration, removal and the
 * handlers, always under mutex_.
 */
#include "Audio/TRVAudioModule/TRVAudioSession.h"

#include "Platform/CoreFoundation/Immortal.h"

#include <algorithm>

#include "Audio/TRVAudioModule/TRVAudioModuleUtil.h"

namespace {

// Reads an unsigned integer from the notification's user info and gives fallback when
// userInfoValue finds none for key.
uint64_t uintValue(const NSNotification& n, const std::string& key, uint64_t fallback) {
    const auto* v = n.userInfoValue<uint64_t>(key);
    return v ? *v : fallback;
}

// Gives empty text for a null error, so log lines can always format it.
std::string errorText(const NSErrorPtr& error) { return error ? error->localizedDescription() : std::string(); }

}  // namespace

// ------------------------------------------------------------------ devices

std::string TRVAudioiOSDevice::name() const {
    // The port name alone, or followed by ": " and the data source name: port "Mic" with source
    // "Front" gives "Mic: Front".
    std::string n = port_ ? port_->portName : std::string();
    if (dataSource_) n += ": " + dataSource_->dataSourceName;
    return n;
}

std::string TRVAudioiOSDevice::description() const {
    // A missing port or data source prints as (null).
    return TRVAudioFormat("<TRVAudioiOSDevice: %p> { port: %s, data source: %s }", static_cast<const void*>(this),
                          port_ ? port_->portName.c_str() : "(null)",
                          dataSource_ ? dataSource_->dataSourceName.c_str() : "(null)");
}

bool TRVAudioiOSDevice::isEqual(const TRVAudioiOSDevice& other) const {
    // When either side lacks a port, two devices match only if they are the same object.
    if (!port_ || !other.port_) return this == &other;
    // A missing source or identifier counts as 0, so a device whose source ID is 0 matches the
    // same port with no source.
    const long mine = dataSource_ && dataSource_->dataSourceID ? static_cast<long>(*dataSource_->dataSourceID) : 0;
    const long theirs =
        other.dataSource_ && other.dataSource_->dataSourceID ? static_cast<long>(*other.dataSource_->dataSourceID) : 0;
    return port_->UID == other.port_->UID && mine == theirs;
}

TRVAudioiOSDevicePtr TRVAudioiOSDevice::currentInputDevice() {
    const auto session = TRVAudioSession::sharedInstance();
    const auto route = session->getCurrentRoute();
    if (!route || route->inputs.empty()) return nullptr;
    // Pairs the route's first input port with the session's selected input data source; null when
    // there is no route or no input.
    return std::make_shared<TRVAudioiOSDevice>(route->inputs.front(), session->getInputDataSource());
}

TRVAudioiOSDevicePtr TRVAudioiOSDevice::currentOutputDevice() {
    const auto session = TRVAudioSession::sharedInstance();
    const auto route = session->getCurrentRoute();
    if (!route || route->outputs.empty()) return nullptr;
    return std::make_shared<TRVAudioiOSDevice>(route->outputs.front(), session->getOutputDataSource());
}

namespace {

// Each port gives one device per data source, or one device with a null source when it has none: a
// port with sources A and B calls block twice.
void enumeratePorts(const std::vector<AVAudioSessionPortPtr>& ports,
                    const std::function<void(TRVAudioiOSDevicePtr)>& block) {
    for (const auto& port : ports) {
        if (port->dataSources.empty()) {
            block(std::make_shared<TRVAudioiOSDevice>(port, nullptr));
            continue;
        }
        for (const auto& source : port->dataSources) block(std::make_shared<TRVAudioiOSDevice>(port, source));
    }
}

}  // namespace

void TRVAudioiOSDevice::enumerateInputDevicesUsingBlock(const std::function<void(TRVAudioiOSDevicePtr)>& block) {
    // An empty block means there is nothing to call.
    if (!block) return;
    const auto inputs = TRVAudioSession::sharedInstance()->getAvailableInputs();
    // No available inputs is taken to mean an inactive session, and nothing is enumerated.
    if (inputs.empty()) {
        TRVAudioLog(0, "Audio session is not active! In order to enumerate the audio devices you must set the category "
                       "and set active the audio session for your iOS app before calling this function.");
        return;
    }
    enumeratePorts(inputs, block);
}

void TRVAudioiOSDevice::enumerateOutputDevicesUsingBlock(const std::function<void(TRVAudioiOSDevicePtr)>& block) {
    if (!block) return;
    // Outputs come only from the current route, while inputs come from the available list.
    const auto route = TRVAudioSession::sharedInstance()->getCurrentRoute();
    if (route) enumeratePorts(route->outputs, block);
}

std::vector<TRVAudioiOSDevicePtr> TRVAudioiOSDevice::inputDevices() {
    std::vector<TRVAudioiOSDevicePtr> out;
    // Collected in enumeration order; empty when the session reports no inputs.
    enumerateInputDevicesUsingBlock([&](TRVAudioiOSDevicePtr d) { out.push_back(std::move(d)); });
    return out;
}

std::vector<TRVAudioiOSDevicePtr> TRVAudioiOSDevice::outputDevices() {
    std::vector<TRVAudioiOSDevicePtr> out;
    enumerateOutputDevicesUsingBlock([&](TRVAudioiOSDevicePtr d) { out.push_back(std::move(d)); });
    return out;
}

// ------------------------------------------------------------------ session

std::shared_ptr<TRVAudioSession> TRVAudioSession::sharedInstance() {
    // Built once on the first call (function-local static initialization is thread-safe); every
    // caller shares the same object.
    static Immortal<std::shared_ptr<TRVAudioSession>> instance(std::make_shared<TRVAudioSession>());
    return *instance;
}

// Holds the platform's shared session; each getter and setter below forwards to it unchanged.
TRVAudioSession::TRVAudioSession() : session_(AVAudioSession::sharedInstance()) {}

std::string TRVAudioSession::getCategory() const { return session_->category(); }
uint64_t TRVAudioSession::getCategoryOptions() const { return session_->categoryOptions(); }
std::string TRVAudioSession::getMode() const { return session_->mode(); }
AVAudioSessionRoutePtr TRVAudioSession::getCurrentRoute() const { return session_->currentRoute(); }
bool TRVAudioSession::getIsOtherAudioPlaying() const { return session_->isOtherAudioPlaying(); }
bool TRVAudioSession::getSecondaryAudioShouldBeSilencedHint() const { return session_->secondaryAudioShouldBeSilencedHint(); }
std::vector<AVAudioSessionPortPtr> TRVAudioSession::getAvailableInputs() const { return session_->availableInputs(); }
AVAudioSessionDataSourcePtr TRVAudioSession::getInputDataSource() const { return session_->inputDataSource(); }
AVAudioSessionDataSourcePtr TRVAudioSession::getOutputDataSource() const { return session_->outputDataSource(); }
AVAudioSessionPortPtr TRVAudioSession::getPreferredInput() const { return session_->preferredInput(); }
double TRVAudioSession::getSampleRate() const { return session_->sampleRate(); }
double TRVAudioSession::getPreferredSampleRate() const { return session_->preferredSampleRate(); }
double TRVAudioSession::getIOBufferDuration() const { return session_->IOBufferDuration(); }
double TRVAudioSession::getPreferredIOBufferDuration() const { return session_->preferredIOBufferDuration(); }

bool TRVAudioSession::setActive(bool active, NSErrorPtr* error) { return session_->setActive(active, error); }
// The options form lets setAudioSessionActive ask to notify others on deactivation.
bool TRVAudioSession::setActive(bool active, uint64_t options, NSErrorPtr* error) {
    return session_->setActive(active, options, error);
}
bool TRVAudioSession::setCategory(const std::string& category, NSErrorPtr* error) {
    return session_->setCategory(category, error);
}
bool TRVAudioSession::setCategory(const std::string& category, uint64_t options, NSErrorPtr* error) {
    return session_->setCategory(category, options, error);
}
bool TRVAudioSession::setMode(const std::string& mode, NSErrorPtr* error) { return session_->setMode(mode, error); }
bool TRVAudioSession::setPreferredSampleRate(double rate, NSErrorPtr* error) {
    return session_->setPreferredSampleRate(rate, error);
}
bool TRVAudioSession::setPreferredIOBufferDuration(double duration, NSErrorPtr* error) {
    return session_->setPreferredIOBufferDuration(duration, error);
}
bool TRVAudioSession::setPreferredInputNumberOfChannels(int64_t count, NSErrorPtr* error) {
    return session_->setPreferredInputNumberOfChannels(count, error);
}
bool TRVAudioSession::setPreferredOutputNumberOfChannels(int64_t count, NSErrorPtr* error) {
    return session_->setPreferredOutputNumberOfChannels(count, error);
}
bool TRVAudioSession::setPreferredInput(const AVAudioSessionPortPtr& port, NSErrorPtr* error) {
    return session_->setPreferredInput(port, error);
}
bool TRVAudioSession::setInputDataSource(const AVAudioSessionDataSourcePtr& dataSource, NSErrorPtr* error) {
    return session_->setInputDataSource(dataSource, error);
}
bool TRVAudioSession::setOutputDataSource(const AVAudioSessionDataSourcePtr& dataSource, NSErrorPtr* error) {
    return session_->setOutputDataSource(dataSource, error);
}

std::shared_ptr<TRVAudioSessionNotifyDelegate> TRVAudioSession::delegate() const {
    // Copies the weak pointer under mutex_ and locks it, so the caller keeps the delegate alive
    // for its call and gets null once the delegate is gone or removed.
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

bool TRVAudioSession::isAddNotify() const {
    std::lock_guard lock(mutex_);
    return isAddNotify_;
}

void TRVAudioSession::addObserverNotify(std::weak_ptr<TRVAudioSessionNotifyDelegate> notifyDelegate) {
    std::lock_guard lock(mutex_);
    // A second registration is ignored, its delegate included, until removeObserverNotify clears
    // the flag.
    if (isAddNotify_) return;
    isAddNotify_ = true;
    delegate_ = std::move(notifyDelegate);
    // Each observer's token is kept so that removeObserverNotify can take it down.
    const auto center = NSNotificationCenter::defaultCenter();
    // The handlers capture this and reach the delegate only through delegate(), which takes
    // mutex_.
    tokens_.push_back(center->addObserver(AVAudioSessionInterruptionNotification,
                                          [this](const NSNotification& n) { handleInterruption(n); }));
    tokens_.push_back(center->addObserver(AVAudioSessionRouteChangeNotification,
                                          [this](const NSNotification& n) { handleRouteChange(n); }));
    tokens_.push_back(center->addObserver(AVAudioSessionMediaServicesWereLostNotification, [this](const NSNotification&) {
        TRVAudioLog(1, "[Audio][Device] Media services were lost.");
        if (const auto d = delegate()) d->TRVAudioSessionNotifyMediaServicesWereLost();
    }));
    tokens_.push_back(center->addObserver(AVAudioSessionMediaServicesWereResetNotification, [this](const NSNotification&) {
        TRVAudioLog(1, "[Audio][Device] Media services were reset.");
        if (const auto d = delegate()) d->TRVAudioSessionNotifyMediaServicesWereReset();
    }));
    tokens_.push_back(center->addObserver(AVAudioSessionSilenceSecondaryAudioHintNotification, [this](const NSNotification& n) {
        // Any type other than the end type, including the fallback for a missing key, is reported
        // as began.
        const uint64_t type = uintValue(n, AVAudioSessionSilenceSecondaryAudioHintTypeKey, 2);
        bool began = true;
        if (type == AVAudioSessionSilenceSecondaryAudioHintTypeBegin) {
            TRVAudioLog(1, "[Audio][Device] AVAudioSessionInterruption AVAudioSessionSilenceSecondaryAudioHintTypeBegin");
        } else if (type == AVAudioSessionSilenceSecondaryAudioHintTypeEnd) {
            TRVAudioLog(1, "[Audio][Device] AVAudioSessionInterruption AVAudioSessionSilenceSecondaryAudioHintTypeEnd");
            began = false;
        }
        if (const auto d = delegate()) d->TRVAudioSessionNotifySilenceSecondaryAudioHintIsBagan(began);
    }));
}

void TRVAudioSession::removeObserverNotify() {
    // Tokens are moved out under mutex_ and removed after it is released, so the center is never
    // called with mutex_ held; the handlers take that lock too.
    std::vector<NSNotificationObserverToken> tokens;
    {
        std::lock_guard lock(mutex_);
        if (!isAddNotify_) return;
        isAddNotify_ = false;
        // Cleared under the lock, so a handler that still fires finds no delegate.
        delegate_.reset();
        tokens.swap(tokens_);
    }
    const auto center = NSNotificationCenter::defaultCenter();
    for (const auto& t : tokens) center->removeObserver(t);
}

void TRVAudioSession::handleInterruption(const NSNotification& n) {
    // A type that is neither began nor ended is ignored.
    const uint64_t type = uintValue(n, AVAudioSessionInterruptionTypeKey, 2);
    if (type == AVAudioSessionInterruptionTypeBegan) {
        TRVAudioLog(1, "[Audio][Device] AVAudioSessionInterruption AVAudioSessionInterruptionTypeBegan");
        if (const auto d = delegate()) d->TRVAudioSessionNotifyInterruptionisBegan(true);
    } else if (type == AVAudioSessionInterruptionTypeEnded) {
        // An end without the should-resume option is neither logged nor forwarded, so the delegate
        // hears only of ends it may resume from.
        if (uintValue(n, AVAudioSessionInterruptionOptionKey, 0) != AVAudioSessionInterruptionOptionShouldResume) return;
        TRVAudioLog(1, "[Audio][Device] AVAudioSessionInterruption AVAudioSessionInterruptionTypeEnded");
        if (const auto d = delegate()) d->TRVAudioSessionNotifyInterruptionisBegan(false);
    }
}

void TRVAudioSession::handleRouteChange(const NSNotification& n) {
    const uint64_t reason = uintValue(n, AVAudioSessionRouteChangeReasonKey, 0);
    // Stays true except for a new or lost device: a new device available forwards false, and a
    // category change forwards true.
    bool flag = true;
    switch (reason) {
    case AVAudioSessionRouteChangeReasonUnknown: TRVAudioLog(1, "[Audio][Device] Audio route changed: ReasonUnknown"); break;
    case AVAudioSessionRouteChangeReasonNewDeviceAvailable:
        TRVAudioLog(1, "[Audio][Device] Audio route changed: NewDeviceAvailable");
        flag = false;
        break;
    case AVAudioSessionRouteChangeReasonOldDeviceUnavailable:
        TRVAudioLog(1, "[Audio][Device] Audio route changed: OldDeviceUnavailable");
        flag = false;
        break;
    case AVAudioSessionRouteChangeReasonCategoryChange:
        TRVAudioLog(1, "[Audio][Device] Audio route changed: CategoryChange to :%s", getCategory().c_str());
        break;
    case AVAudioSessionRouteChangeReasonOverride: TRVAudioLog(1, "[Audio][Device] Audio route changed: Override"); break;
    case AVAudioSessionRouteChangeReasonWakeFromSleep: TRVAudioLog(1, "[Audio][Device] Audio route changed: WakeFromSleep"); break;
    case AVAudioSessionRouteChangeReasonNoSuitableRouteForCategory:
        TRVAudioLog(1, "[Audio][Device] Audio route changed: NoSuitableRouteForCategory");
        break;
    case AVAudioSessionRouteChangeReasonRouteConfigurationChange:
        TRVAudioLog(1, "[Audio][Device] Audio route changed: RouteConfigurationChange");
        break;
    default: break;
    }
    // The previous route may be missing from user info, and a null route is then described.
    const auto* previous = n.userInfoValue<AVAudioSessionRoutePtr>(AVAudioSessionRouteChangePreviousRouteKey);
    TRVAudioLog(1, "[Audio][Device] Previous route: \n %s \n",
                TRVAudioModuleUtil::getRouteDesc(previous ? *previous : nullptr).c_str());
    TRVAudioLog(1, "[Audio][Device] Current route: \n %s \n", TRVAudioModuleUtil::getRouteDesc(getCurrentRoute()).c_str());
    // Every route change reaches the delegate with the raw notification, whatever the reason.
    if (const auto d = delegate()) d->TRVAudioSessionNotifyRouteChangeNewDeviceAvailableOrOldDeviceUnavailable(flag, n);
}

AVAudioSessionPortPtr TRVAudioSession::audioDeviceFromTypes(const std::vector<std::string>& types) {
    // Returns the first available input whose type is in types, in the session's order and not the
    // list's: with both a headset mic and a built-in mic available, builtinAudioDevice returns
    // whichever the session lists first.
    for (const auto& port : sharedInstance()->getAvailableInputs()) {
        if (std::find(types.begin(), types.end(), port->portType) != types.end()) return port;
    }
    return nullptr;
}

AVAudioSessionPortPtr TRVAudioSession::bluetoothAudioDevice() {
    return audioDeviceFromTypes({AVAudioSessionPortBluetoothA2DP, AVAudioSessionPortBluetoothLE, AVAudioSessionPortBluetoothHFP});
}
AVAudioSessionPortPtr TRVAudioSession::builtinAudioDevice() {
    return audioDeviceFromTypes({AVAudioSessionPortBuiltInMic, AVAudioSessionPortHeadsetMic});
}
AVAudioSessionPortPtr TRVAudioSession::speakerAudioDevice() { return audioDeviceFromTypes({AVAudioSessionPortBuiltInSpeaker}); }

bool TRVAudioSession::switchBluetooth(bool on) {
    // Turning it off makes the built-in or headset mic the preferred input; the returned flag is
    // the only report of failure.
    return AVAudioSession::sharedInstance()->setPreferredInput(on ? bluetoothAudioDevice() : builtinAudioDevice(), nullptr);
}

bool TRVAudioSession::switchSpeaker(bool on) {
    // On overrides the output to the speaker; off sets the built-in or headset mic as the
    // preferred input instead.
    if (on) return AVAudioSession::sharedInstance()->overrideOutputAudioPort(true, nullptr);
    return AVAudioSession::sharedInstance()->setPreferredInput(builtinAudioDevice(), nullptr);
}

// Earphone on is speaker off, and the reverse.
bool TRVAudioSession::switchEarphone(bool on) { return switchSpeaker(!on); }

bool TRVAudioSession::switchCurrentRouteMicrophoneLocation() {
    const auto current = TRVAudioiOSDevice::currentInputDevice();
    // Picks the first input device that differs from the current one, or the first device when
    // there is no current input: with Front current and inputs Front, Back, Back is chosen.
    TRVAudioiOSDevicePtr chosen;
    for (const auto& device : TRVAudioiOSDevice::inputDevices()) {
        if (!current || !device->isEqual(*current)) {
            chosen = device;
            break;
        }
    }
    if (!chosen) return false;
    TRVAudioLog(1, "[Audio][Device] before currentInputDevice : %s", current ? current->description().c_str() : "(null)");
    const auto session = AVAudioSession::sharedInstance();
    bool result = session->setPreferredInput(chosen->port(), nullptr);
    // When the chosen device has a data source, the result returned is that of setting the source,
    // replacing the result of setting the port.
    if (chosen->dataSource()) result = session->setPreferredDataSource(chosen->port(), chosen->dataSource(), nullptr);
    const auto after = TRVAudioiOSDevice::currentInputDevice();
    TRVAudioLog(1, "[Audio][Device] after currentInputDevice : %s", after ? after->description().c_str() : "(null)");
    return result;
}

void TRVAudioSession::hasRecordGranted(const std::function<void(bool)>& block) {
    // block is captured into the permission callback and is checked for emptiness there.
    AVAudioSession::sharedInstance()->requestRecordPermission([block](bool granted) {
        if (block) block(granted);
    });
}

uint64_t TRVAudioSession::optionsWithCurrent(bool current, bool speaker) {
    // Without current, a fixed option set is returned, chosen only by speaker.
    if (!current) return speaker ? 12 : 4;
    // With current, starts from the session's options: speaker adds default-to-speaker, otherwise
    // default-to-speaker is removed, and either way bluetooth is allowed in the result.
    uint64_t options = sharedInstance()->getCategoryOptions();
    if (speaker) {
        options |= AVAudioSessionCategoryOptionDefaultToSpeaker;
    } else {
        options &= ~(AVAudioSessionCategoryOptionDefaultToSpeaker | AVAudioSessionCategoryOptionAllowBluetooth);
    }
    return options | AVAudioSessionCategoryOptionAllowBluetooth;
}

bool TRVAudioSession::setDefaultSpeakerMode(bool speaker) {
    const auto session = sharedInstance();
    // Only logs when the category differs; play-and-record is set anyway.
    if (session->getCategory() != AVAudioSessionCategoryPlayAndRecord) {
        TRVAudioLog(0, "[Audio][Device] the category does not support speaker mode setting, try to set audio session again");
    }
    // Saved because setting the category can change the mode, which is then restored when it
    // differs.
    const std::string mode = session->getMode();
    NSErrorPtr error;
    const bool ok = session->setCategory(AVAudioSessionCategoryPlayAndRecord, optionsWithCurrent(true, speaker), &error);
    if (!ok) TRVAudioLog(0, "[Audio][Device] error setting speaker option:%s", errorText(error).c_str());
    if (session->getMode() != mode) setAudioMode(mode);
    return ok;
}

bool TRVAudioSession::setAudioCategory(const std::string& category) {
    const auto session = sharedInstance();
    // Skips only when both category and options already match. The options compared are the
    // current ones with default-to-speaker cleared and bluetooth allowed, while a set uses the
    // fixed options.
    if (session->getCategory() == category && session->getCategoryOptions() == optionsWithCurrent(true, false)) {
        TRVAudioLog(0, "[Audio][Device] is the specified category already");
        return true;
    }
    NSErrorPtr error;
    const bool ok = session->setCategory(category, optionsWithCurrent(false, false), &error);
    if (!ok) TRVAudioLog(0, "[Audio][Device] couldn't set audio category:%s", errorText(error).c_str());
    return ok;
}

bool TRVAudioSession::setAudioMode(const std::string& mode) {
    const auto session = sharedInstance();
    // Being in the mode already counts as success without a call.
    if (session->getMode() == mode) {
        TRVAudioLog(0, "[Audio][Device] is the specified mode already");
        return true;
    }
    NSErrorPtr error;
    const bool ok = session->setMode(mode, &error);
    if (!ok) TRVAudioLog(0, "[Audio][Device] couldn't set audio mode:%s", errorText(error).c_str());
    return ok;
}

bool TRVAudioSession::setAudioSessionActive(bool active) {
    NSErrorPtr error;
    // Activation passes no options; deactivation asks the session to notify others.
    const bool ok = sharedInstance()->setActive(active, active ? uint64_t{0} : uint64_t{AVAudioSessionSetActiveOptionNotifyOthersOnDeactivation},
                                                &error);
    if (!ok) {
        TRVAudioLog(0, "[Audio][Device] set audio session %s error %ld (%s)", active ? "active" : "deactive",
                    error ? error->code : 0L, errorText(error).c_str());
    }
    return ok;
}

std::string TRVAudioSession::getCurrentAudioRouteType() {
    const auto route = sharedInstance()->getCurrentRoute();
    // Gives "no port type" when there is no route or no output, and otherwise the first output's
    // type.
    if (!route || route->outputs.empty()) return "no port type";
    return route->outputs.front()->portType;
}
