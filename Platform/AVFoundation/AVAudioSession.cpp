/*
 * Implements the audio session as one shared object whose state lives in fields guarded by a
 * single mutex. Each getter copies its field under the lock, and each failable setter first calls
 * failing(), which uses up a one-shot error armed by failNext, before it stores its argument. The
 * constructor calls reset, which restores the defaults, including a route with one microphone and
 * one speaker. The post* hooks send notifications through the default centre with the shared
 * instance as sender; they take the lock only through currentRoute.
 */
#include "Platform/AVFoundation/AVAudioSession.h"

#include "Platform/CoreFoundation/Immortal.h"

#include "Platform/Foundation/NSNotificationCenter.h"

namespace {

// Builds a new route on every call and writes the same microphone port into *inputs, so the
// route's input and the available inputs share one port object. Writing through the pointer lets
// reset fill availableInputs_ while it already holds the lock.
AVAudioSessionRoutePtr builtInRoute(std::vector<AVAudioSessionPortPtr>* inputs) {
    auto mic = std::make_shared<AVAudioSessionPortDescription>();
    mic->portType = AVAudioSessionPortBuiltInMic;
    mic->portName = "Built-In Microphone";
    mic->UID = "Built-In Microphone";
    auto speaker = std::make_shared<AVAudioSessionPortDescription>();
    speaker->portType = AVAudioSessionPortBuiltInSpeaker;
    speaker->portName = "Speaker";
    speaker->UID = "Speaker";
    auto route = std::make_shared<AVAudioSessionRouteDescription>();
    route->inputs = {mic};
    route->outputs = {speaker};
    *inputs = {mic};
    return route;
}

// The sender is always the shared instance, even when the hook is called on a session built
// directly.
void post(const std::string& name, NSNotificationUserInfo info) {
    NSNotificationCenter::defaultCenter()->post(name, AVAudioSession::sharedInstance(), std::move(info));
}

}  // namespace

std::shared_ptr<AVAudioSession> AVAudioSession::sharedInstance() {
    // A function-local static, so the first caller creates the session and every later caller, on
    // any thread, gets the same pointer.
    static Immortal<std::shared_ptr<AVAudioSession>> session(std::make_shared<AVAudioSession>());  // asked at exit
    return *session;
}

// Construction goes through reset, so a new session and a reset one start from identical state.
AVAudioSession::AVAudioSession() { reset(); }

void AVAudioSession::reset() {
    std::lock_guard lock(mutex_);
    category_ = AVAudioSessionCategorySoloAmbient;
    options_ = 0;
    mode_ = AVAudioSessionModeDefault;
    active_ = false;
    preferredSampleRate_ = 0;
    preferredIOBufferDuration_ = 0;
    route_ = builtInRoute(&availableInputs_);
    preferredInput_ = nullptr;
    inputDataSource_ = nullptr;
    outputDataSource_ = nullptr;
    speakerOverride_ = false;
    recordPermission_ = true;
    failures_.clear();
}

AVAudioSessionCategory AVAudioSession::category() const {
    std::lock_guard lock(mutex_);
    return category_;
}
uint64_t AVAudioSession::categoryOptions() const {
    std::lock_guard lock(mutex_);
    return options_;
}
AVAudioSessionMode AVAudioSession::mode() const {
    std::lock_guard lock(mutex_);
    return mode_;
}
bool AVAudioSession::isActive() const {
    std::lock_guard lock(mutex_);
    return active_;
}
AVAudioSessionRoutePtr AVAudioSession::currentRoute() const {
    std::lock_guard lock(mutex_);
    return route_;
}
std::vector<AVAudioSessionPortPtr> AVAudioSession::availableInputs() const {
    std::lock_guard lock(mutex_);
    return availableInputs_;
}
AVAudioSessionDataSourcePtr AVAudioSession::inputDataSource() const {
    std::lock_guard lock(mutex_);
    return inputDataSource_;
}
AVAudioSessionDataSourcePtr AVAudioSession::outputDataSource() const {
    std::lock_guard lock(mutex_);
    return outputDataSource_;
}
AVAudioSessionPortPtr AVAudioSession::preferredInput() const {
    std::lock_guard lock(mutex_);
    return preferredInput_;
}
// Fixed at 44100 Hz whatever preferred rate was stored.
double AVAudioSession::sampleRate() const { return 44100.0; }
double AVAudioSession::preferredSampleRate() const {
    std::lock_guard lock(mutex_);
    return preferredSampleRate_;
}
// Fixed at 1024 frames at 44100 Hz, about 0.0232 s, whatever preferred duration was stored.
double AVAudioSession::IOBufferDuration() const { return 1024.0 / 44100.0; }
double AVAudioSession::preferredIOBufferDuration() const {
    std::lock_guard lock(mutex_);
    return preferredIOBufferDuration_;
}

// Called only by setters that already hold mutex_. An armed failure is erased as it is reported,
// so it fails exactly one call. With a null error pointer the call still fails but the error is
// dropped.
bool AVAudioSession::failing(AVAudioSessionOperation operation, NSErrorPtr* error) {
    auto it = failures_.find(operation);
    if (it == failures_.end()) return false;
    if (error) *error = it->second;
    failures_.erase(it);
    return true;
}

// Delegates with options 0; the three-argument overload ignores its options anyway.
bool AVAudioSession::setActive(bool active, NSErrorPtr* error) { return setActive(active, 0, error); }

bool AVAudioSession::setActive(bool active, uint64_t, NSErrorPtr* error) {
    std::lock_guard lock(mutex_);
    if (failing(AVAudioSessionOperation::SetActive, error)) return false;
    active_ = active;
    return true;
}

bool AVAudioSession::setCategory(const AVAudioSessionCategory& category, NSErrorPtr* error) {
    std::lock_guard lock(mutex_);
    if (failing(AVAudioSessionOperation::SetCategory, error)) return false;
    category_ = category;
    // Setting a category without options clears any options stored by the other overload.
    options_ = 0;
    return true;
}

bool AVAudioSession::setCategory(const AVAudioSessionCategory& category, uint64_t options, NSErrorPtr* error) {
    std::lock_guard lock(mutex_);
    // This overload has its own failure key, so failNext(SetCategory) does not affect it, and the
    // reverse holds too.
    if (failing(AVAudioSessionOperation::SetCategoryWithOptions, error)) return false;
    category_ = category;
    options_ = options;
    return true;
}

bool AVAudioSession::setMode(const AVAudioSessionMode& mode, NSErrorPtr* error) {
    std::lock_guard lock(mutex_);
    if (failing(AVAudioSessionOperation::SetMode, error)) return false;
    mode_ = mode;
    return true;
}

bool AVAudioSession::setPreferredSampleRate(double rate, NSErrorPtr* error) {
    std::lock_guard lock(mutex_);
    if (failing(AVAudioSessionOperation::SetPreferredSampleRate, error)) return false;
    preferredSampleRate_ = rate;
    return true;
}

bool AVAudioSession::setPreferredIOBufferDuration(double duration, NSErrorPtr* error) {
    std::lock_guard lock(mutex_);
    if (failing(AVAudioSessionOperation::SetPreferredIOBufferDuration, error)) return false;
    preferredIOBufferDuration_ = duration;
    return true;
}

// Channel counts are accepted and discarded; these two cannot be made to fail.
bool AVAudioSession::setPreferredInputNumberOfChannels(int64_t, NSErrorPtr*) { return true; }
bool AVAudioSession::setPreferredOutputNumberOfChannels(int64_t, NSErrorPtr*) { return true; }

bool AVAudioSession::setPreferredInput(const AVAudioSessionPortPtr& port, NSErrorPtr* error) {
    std::lock_guard lock(mutex_);
    if (failing(AVAudioSessionOperation::SetPreferredInput, error)) return false;
    preferredInput_ = port;
    // A null port clears the preference but leaves the route as it is. Otherwise the route is
    // copied rather than edited, because routes are shared as const: a route already returned by
    // currentRoute keeps its old input, and the new one has only this port as input with the
    // outputs kept.
    if (port && route_) {
        auto route = std::make_shared<AVAudioSessionRouteDescription>(*route_);
        route->inputs = {port};
        route_ = route;
    }
    return true;
}

bool AVAudioSession::setInputDataSource(const AVAudioSessionDataSourcePtr& dataSource, NSErrorPtr* error) {
    std::lock_guard lock(mutex_);
    if (failing(AVAudioSessionOperation::SetInputDataSource, error)) return false;
    inputDataSource_ = dataSource;
    return true;
}

bool AVAudioSession::setOutputDataSource(const AVAudioSessionDataSourcePtr& dataSource, NSErrorPtr* error) {
    std::lock_guard lock(mutex_);
    if (failing(AVAudioSessionOperation::SetOutputDataSource, error)) return false;
    outputDataSource_ = dataSource;
    return true;
}

bool AVAudioSession::setPreferredDataSource(const AVAudioSessionPortPtr& port,
                                            const AVAudioSessionDataSourcePtr& dataSource, NSErrorPtr* error) {
    // A null port fails without touching *error. Otherwise the call behaves exactly like
    // setInputDataSource, including its SetInputDataSource failure key, and the port itself is not
    // stored.
    if (!port) return false;
    return setInputDataSource(dataSource, error);
}

bool AVAudioSession::overrideOutputAudioPort(bool speaker, NSErrorPtr* error) {
    std::lock_guard lock(mutex_);
    if (failing(AVAudioSessionOperation::OverrideOutputAudioPort, error)) return false;
    speakerOverride_ = speaker;
    return true;
}

void AVAudioSession::requestRecordPermission(const std::function<void(bool)>& response) {
    // The lock is released before the callback runs, so the callback may call back into the
    // session without deadlocking on the non-recursive mutex.
    bool granted = false;
    {
        std::lock_guard lock(mutex_);
        granted = recordPermission_;
    }
    if (response) response(granted);
}

void AVAudioSession::failNext(AVAudioSessionOperation operation, NSErrorPtr error) {
    std::lock_guard lock(mutex_);
    // A null error is replaced with an OSStatus-domain error of code -50. Arming the same
    // operation again replaces the pending error rather than queueing a second one.
    failures_[operation] = error ? std::move(error) : NSError::make(NSOSStatusErrorDomain, -50, "failed");
}

void AVAudioSession::setRecordPermission(bool granted) {
    std::lock_guard lock(mutex_);
    recordPermission_ = granted;
}

void AVAudioSession::setRoute(AVAudioSessionRoutePtr route, std::vector<AVAudioSessionPortPtr> availableInputs) {
    std::lock_guard lock(mutex_);
    route_ = std::move(route);
    availableInputs_ = std::move(availableInputs);
    // The input data source becomes the selected data source of the route's first input. A null
    // route or an empty input list sets it to null.
    inputDataSource_ = route_ && !route_->inputs.empty() ? route_->inputs.front()->selectedDataSource : nullptr;
}

void AVAudioSession::postInterruption(uint64_t type, uint64_t options) {
    post(AVAudioSessionInterruptionNotification,
         {{AVAudioSessionInterruptionTypeKey, type}, {AVAudioSessionInterruptionOptionKey, options}});
}

void AVAudioSession::postRouteChange(uint64_t reason, AVAudioSessionRoutePtr previousRoute) {
    // With no previous route given, the current route is sent instead. currentRoute takes the
    // lock, which is why post is never called with mutex_ held.
    post(AVAudioSessionRouteChangeNotification,
         {{AVAudioSessionRouteChangeReasonKey, reason},
          {AVAudioSessionRouteChangePreviousRouteKey, previousRoute ? previousRoute : currentRoute()}});
}

void AVAudioSession::postMediaServicesWereLost() { post(AVAudioSessionMediaServicesWereLostNotification, {}); }
void AVAudioSession::postMediaServicesWereReset() { post(AVAudioSessionMediaServicesWereResetNotification, {}); }
void AVAudioSession::postSilenceSecondaryAudioHint(uint64_t type) {
    post(AVAudioSessionSilenceSecondaryAudioHintNotification,
         {{AVAudioSessionSilenceSecondaryAudioHintTypeKey, type}});
}
