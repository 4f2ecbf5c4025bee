/*
 * Runs a camera capture session and passes each usable sample buffer on through deliver.
 * initWithParaCtx builds the session (preset, one camera input, one video data output and its
 * connection) and only then adds notification observers, so observers always see a session. Frames
 * arrive on videoDataOutputQueue_; quality changes, camera switches and most focus, exposure and
 * white balance changes are queued on sessionQueue_ and re-read the camera device when they run.
 * Shared pointers and blocks live under mutex_, and flags read from both queues are atomics.
 * Stopping, changing quality and switchCamera arm a counter that drops the next two frames once
 * capture runs.
 */
#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoCameraInput.h"

#include <pthread.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "Platform/QuartzCore/CACurrentMediaTime.h"
#include "Platform/UIKit/UIApplication.h"
#include "Platform/UIKit/UIDevice.h"
#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoCaptureUtil.h"
#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoSwitchClassify.h"

namespace {

// The printf attribute lets the compiler check every format string in this file against its
// arguments.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    // vsnprintf cuts longer output to 511 characters and always ends the buffer with a terminator,
    // so long device error texts are shortened rather than overflowing.
    char buffer[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buffer, sizeof(buffer), fmt, args);
    va_end(args);
    return buffer;
}

// atoi reads only the leading integer, so "10.3" gives 10; the version gates below compare against
// whole numbers.
int systemMajorVersion() { return std::atoi(UIDevice::currentDevice()->systemVersion().c_str()); }

// atof keeps the fraction and stops at a second dot, so "13.1.2" gives 13.1, which is what the
// 13.0 check in changeCaptureVideoQuality compares.
double systemVersion() { return std::atof(UIDevice::currentDevice()->systemVersion().c_str()); }

// Unknown reasons give nullptr, which handleInterruption prints as "(null)".
const char* interruptionReasonName(int64_t reason) {
    switch (reason) {
    case AVCaptureSessionInterruptionReasonVideoDeviceNotAvailableInBackground:
        return "VideoDeviceNotAvailableInBackground";
    case AVCaptureSessionInterruptionReasonAudioDeviceInUseByAnotherClient: return "AudioDeviceInUseByAnotherClient";
    case AVCaptureSessionInterruptionReasonVideoDeviceInUseByAnotherClient: return "VideoDeviceInUseByAnotherClient";
    case AVCaptureSessionInterruptionReasonVideoDeviceNotAvailableWithMultipleForegroundApps:
        return "VideoDeviceNotAvailableWithMultipleForegroundApps";
    default: return nullptr;
    }
}

// Mode 1 maps to full-range bi-planar YUV, mode 2 to video-range bi-planar YUV, and any other
// value to BGRA.
OSType pixelFormatForMode(int64_t mode) {
    if (mode == 1) return kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
    if (mode == 2) return kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
    return kCVPixelFormatType_32BGRA;
}

// RAII begin/commit of a session configuration.
class Configuration {
public:
    // A null session makes both ends no-ops. The commit runs when the object leaves scope, so
    // every early return inside a guarded block still commits.
    explicit Configuration(AVCaptureSessionPtr session) : session_(std::move(session)) {
        if (session_) session_->beginConfiguration();
    }
    ~Configuration() {
        if (session_) session_->commitConfiguration();
    }
    Configuration(const Configuration&) = delete;
    Configuration& operator=(const Configuration&) = delete;

private:
    AVCaptureSessionPtr session_;
};

} // namespace

// ------------------------------------------------------------------ construction

std::shared_ptr<TRVVideoCameraInput> TRVVideoCameraInput::initWithParaCtx(
    std::shared_ptr<TRVVideoParaCtx> param, std::weak_ptr<TRVVideoInputDelegate> captureDelegate,
    std::weak_ptr<TRVVideoInputLogDelegate> logDelegate, std::weak_ptr<TRVVideoInputDataDelegate> dataDelegate) {
    // A missing param context returns before anything is constructed.
    if (!param) return nullptr;
    // The object has to be owned by a shared_ptr from the start, because weakSelf and the sample
    // buffer delegate registration rely on shared_from_this.
    auto input = std::make_shared<TRVVideoCameraInput>(param, std::move(captureDelegate), std::move(logDelegate),
                                                       std::move(dataDelegate), Key{});
    {
        std::lock_guard lock(input->mutex_);
        // The preset is stored before setupCaptureSession, which reads it through sessionPreset().
        input->sessionPreset_ = TRVVideoCaptureUtil::videoStreamingQualityConvertSessionPreset(param->videoStreamingQuality());
    }
    // The input becomes the param context's delegate before the session exists.
    param->setDelegate(std::static_pointer_cast<TRVVideoParaCtxDelegate>(input));
    // When setup fails the new object is dropped; no observers have been added and the init
    // notification is not posted.
    if (!input->setupCaptureSession()) return nullptr;
    // Observers filter session notifications on the session pointer, so they can only be added
    // once captureSession_ is set.
    input->addObserver();
    input->LogOutToConsole("setupCaptureSession:success");
    std::weak_ptr<TRVVideoCameraInput> weak = input;
    // The shared utility's log sink holds only a weak pointer, so it does not keep this input
    // alive, and lines logged after destruction are dropped.
    TRVVideoCaptureUtil::shareInstance()->setLogOutToConsole([weak](const std::string& text) {
        if (const auto self = weak.lock()) self->LogOutToConsole(text);
    });
    NSNotificationCenter::defaultCenter()->post(VideoModuleInitNotificationName);
    return input;
}

// Session work and sample buffer callbacks use two separate queues, so a slow reconfiguration does
// not run on the frame queue.
TRVVideoCameraInput::TRVVideoCameraInput(std::shared_ptr<TRVVideoParaCtx> param,
                                         std::weak_ptr<TRVVideoInputDelegate> captureDelegate,
                                         std::weak_ptr<TRVVideoInputLogDelegate> logDelegate,
                                         std::weak_ptr<TRVVideoInputDataDelegate> dataDelegate, Key)
    : TRVVideoInput(std::move(param), std::move(captureDelegate), std::move(logDelegate), std::move(dataDelegate)),
      sessionQueue_(dispatch_queue_create("com.zembrix.trv.sessionQueue")),
      videoDataOutputQueue_(dispatch_queue_create("com.zembrix.trv.videoDataQueue")) {}

// Tokens and session are taken under the lock; observer removal, stopping and the notification
// post happen outside it.
TRVVideoCameraInput::~TRVVideoCameraInput() {
    std::vector<NSNotificationObserverToken> tokens;
    AVCaptureSessionPtr session;
    {
        std::lock_guard lock(mutex_);
        tokens.swap(observers_);
        session = captureSession_;
    }
    const auto center = NSNotificationCenter::defaultCenter();
    for (const auto& token : tokens) center->removeObserver(token);
    // The session is stopped synchronously here, not queued, because queued blocks can no longer
    // lock the weak pointer.
    if (session) session->stopRunning();
    center->post(VideoModuleDeallocNotificationName);
    // Both shared singletons are torn down with this input.
    TRVVideoCaptureUtil::destoryInstance();
    TRVVideoSwitchClassify::destoryInstance();
}

std::shared_ptr<TRVVideoCameraInput> TRVVideoCameraInput::self() {
    // shared_from_this comes from the base class, so the result is cast down to this type.
    return std::static_pointer_cast<TRVVideoCameraInput>(shared_from_this());
}

// Queued blocks hold this weak pointer, so pending work does not extend the input's lifetime and
// does nothing once it is gone.
std::weak_ptr<TRVVideoCameraInput> TRVVideoCameraInput::weakSelf() { return self(); }

// Seconds become truncated milliseconds: 12.3456 s gives 12345.
uint64_t TRVVideoCameraInput::nowMilliseconds() { return static_cast<uint64_t>(CACurrentMediaTime() * 1000.0); }

// captureSession_ is set first because cameraInput, adaptiveQuality and videoConnection all read
// it through captureSession(). The Configuration guard puts every change up to the return into one
// commit, including on failure.
bool TRVVideoCameraInput::setupCaptureSession() {
    auto session = std::make_shared<AVCaptureSession>();
    {
        std::lock_guard lock(mutex_);
        captureSession_ = session;
    }
    Configuration configuration(session);
    const AVCaptureSessionPreset preset = sessionPreset();
    if (!session->canSetSessionPreset(preset)) {
        LogOutToConsole("Session preset unsupported.");
        return false;
    }
    session->setSessionPreset(preset);

    // Any position the utility does not map to back is treated as front.
    const bool front = TRVVideoCaptureUtil::videoCameraPostion(param()->videoCameraPosition()) != AVCaptureDevicePositionBack;
    const auto input = cameraInput(front);
    if (!input) {
        LogOutToConsole("No front camera for capture session.");
        return false;
    }
    // videoDevice_ records the device and input before adaptiveQuality adds the input;
    // replaceCamera later removes exactly this input.
    videoDevice_->setDevice(input->device());
    videoDevice_->setInput(input);
    if (!adaptiveQuality(input)) {
        // Without a camera the session would report success and never deliver a frame.
        LogOutToConsole("Session preset unsupported.");
        return false;
    }
    // cameraDevice_ is set only after the input was accepted. supportedContinuousAutoFocus queues
    // its change, which reads this device when it runs.
    setCameraDevice(input->device());
    supportedContinuousAutoFocus();

    const auto output = videoDataOutput();
    if (!session->canAddOutput(output)) {
        LogOutToConsole("Video data output unsupported.");
        return false;
    }
    session->addOutput(output);
    // The connection exists only once the output has been added; the returned pointer is not
    // needed because videoConnection caches it.
    videoConnection();
    TRVVideoCaptureUtil::shareInstance()->videoDeviceSetFps(input->device(), param()->videoFps());
    return true;
}

// Walks the quality level down until the session accepts the input. Example: level 3 refused and
// level 2 accepted adds the input at 2, writes 2 back into param and calls reloadData. A negative
// level fails at once; a refusal at level 0 fails without adding the input.
bool TRVVideoCameraInput::adaptiveQuality(const AVCaptureDeviceInputPtr& input) {
    int64_t quality = param()->videoStreamingQuality();
    if (quality < 0) return false;
    const auto session = captureSession();
    for (;;) {
        const auto preset = TRVVideoCaptureUtil::videoStreamingQualityConvertSessionPreset(quality);
        // A preset the session refuses is skipped, but canAddInput is still tried with whatever
        // preset is in place.
        if (session->canSetSessionPreset(preset)) session->setSessionPreset(preset);
        if (session->canAddInput(input)) break;
        const auto classify = TRVVideoSwitchClassify::shareInstance();
        LogOutToConsole(format("current %s not supported sessionPreset %s",
                               classify->Log_cameraPosition(param()->videoCameraPosition()).c_str(),
                               classify->Log_videoStreamingQuality(quality).c_str()));
        if (quality <= 0) return false;
        --quality;
    }
    session->addInput(input);
    // preQuality_ holds the accepted level; changeCaptureVideoQuality falls back to it when a
    // later preset is refused.
    preQuality_.store(quality);
    // Only a lowered level is written back and announced through reloadData.
    if (quality != param()->videoStreamingQuality()) {
        param()->setVideoStreamingQuality(quality);
        reloadData();
    }
    return true;
}

// Inputs are cached per side; the first call for a side looks up the device and creates the input.
AVCaptureDeviceInputPtr TRVVideoCameraInput::cameraInput(bool front) {
    {
        std::lock_guard lock(mutex_);
        if (front && frontCameraInput_) return frontCameraInput_;
        if (!front && backCameraInput_) return backCameraInput_;
    }
    const char* side = front ? "front" : "back";
    const auto position = front ? AVCaptureDevicePositionFront : AVCaptureDevicePositionBack;
    // Before major version 10 the utility's position lookup is used; from 10 on, the built-in
    // wide-angle camera for that position.
    const auto device = systemMajorVersion() < 10
                            ? TRVVideoCaptureUtil::cameraWithPosition(position)
                            : AVCaptureDevice::defaultDeviceWithDeviceType(AVCaptureDeviceTypeBuiltInWideAngleCamera,
                                                                           AVMediaTypeVideo, position);
    if (!device) {
        LogOutToConsole(format("Failed to find %s capture device.", side));
        return nullptr;
    }
    NSErrorPtr error;
    auto input = AVCaptureDeviceInput::deviceInputWithDevice(device, &error);
    if (!input) {
        LogOutToConsole(format("Failed to create %s camera input: %s", side,
                               error ? error->localizedDescription().c_str() : "(null)"));
        return nullptr;
    }
    // Both the input and its device are cached for that side, so later calls for the same side
    // return this input.
    std::lock_guard lock(mutex_);
    (front ? frontCameraInput_ : backCameraInput_) = input;
    (front ? frontCameraDevice_ : backCameraDevice_) = device;
    return input;
}

// The output is created once under the lock; every later call returns the same object.
AVCaptureVideoDataOutputPtr TRVVideoCameraInput::videoDataOutput() {
    std::lock_guard lock(mutex_);
    if (videoDataOutput_) return videoDataOutput_;
    auto output = std::make_shared<AVCaptureVideoDataOutput>();
    // yuv is true when either bi-planar format is offered.
    bool yuv = false;
    for (OSType available : output->availableVideoCVPixelFormatTypes()) {
        if (available == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange ||
            available == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange)
            yuv = true;
    }
    const int64_t mode = param()->videoOutputMode();
    // Example: mode 2 with YUV offered gives video-range YUV; mode 2 without YUV, or mode 0, gives
    // BGRA.
    const OSType pixelFormat = yuv && (mode == 1 || mode == 2) ? pixelFormatForMode(mode) : kCVPixelFormatType_32BGRA;
    output->setVideoSettings({pixelFormat, true});
    // Late frames are discarded instead of queued, so a slow frame path loses frames rather than
    // falling behind.
    output->setAlwaysDiscardsLateVideoFrames(true);
    // This object becomes the sample buffer delegate on videoDataOutputQueue_, so both
    // captureOutput callbacks run on that queue.
    output->setSampleBufferDelegate(
        std::static_pointer_cast<AVCaptureVideoDataOutputSampleBufferDelegate>(self()), videoDataOutputQueue_);
    videoDataOutput_ = output;
    return output;
}

AVCaptureConnectionPtr TRVVideoCameraInput::videoConnection() {
    // The connection can be null; it is cached either way, so a null result replaces an earlier
    // connection.
    const auto connection = videoDataOutput()->connectionWithMediaType(AVMediaTypeVideo);
    {
        std::lock_guard lock(mutex_);
        videoConnection_ = connection;
    }
    if (!connection) return nullptr;
    // Orientation follows param's camera orientation, converted by the utility.
    if (connection->isVideoOrientationSupported())
        connection->setVideoOrientation(TRVVideoCaptureUtil::orientationForConnection(param()->videoCameraOrientation()));
    // Mirroring and exposure changes below share one session configuration.
    Configuration configuration(captureSession());
    // Data-output frames are never mirrored here: preview and stream mirroring are the
    // processing module's.
    connection->setAutomaticallyAdjustsVideoMirroring(false);
    const auto device = cameraDevice();
    // Exposure is reset to the frame centre in continuous mode only when the device supports both
    // and the lock succeeds; otherwise it is left unchanged without a log.
    if (device && device->isExposurePointOfInterestSupported() &&
        device->isExposureModeSupported(AVCaptureExposureModeContinuousAutoExposure) &&
        device->lockForConfiguration(nullptr)) {
        device->setExposurePointOfInterest(CGPoint{0.5, 0.5});
        device->setExposureMode(AVCaptureExposureModeContinuousAutoExposure);
        device->unlockForConfiguration();
    }
    return connection;
}

// ------------------------------------------------------------------ accessors

AVCaptureSessionPtr TRVVideoCameraInput::captureSession() const {
    // Accessors copy the shared pointer under mutex_, so the caller keeps the object alive after
    // the lock is released.
    std::lock_guard lock(mutex_);
    return captureSession_;
}

AVCaptureDevicePtr TRVVideoCameraInput::cameraDevice() const {
    std::lock_guard lock(mutex_);
    return cameraDevice_;
}

void TRVVideoCameraInput::setCameraDevice(AVCaptureDevicePtr device) {
    std::lock_guard lock(mutex_);
    cameraDevice_ = std::move(device);
}

AVCaptureSessionPreset TRVVideoCameraInput::sessionPreset() const {
    std::lock_guard lock(mutex_);
    return sessionPreset_;
}

void TRVVideoCameraInput::setRunningDelegate(std::weak_ptr<TRVVideoCaptureRunningDelegate> delegate) {
    std::lock_guard lock(mutex_);
    runningDelegate_ = std::move(delegate);
}

void TRVVideoCameraInput::setCameraPostionBlock(VoidBlock block) {
    std::lock_guard lock(mutex_);
    cameraPostionBlock_ = std::move(block);
}

void TRVVideoCameraInput::setCameraOrientationBlock(VoidBlock block) {
    std::lock_guard lock(mutex_);
    cameraOrientationBlock_ = std::move(block);
}

void TRVVideoCameraInput::setVideoStreamingQualityBlock(QualityBlock block) {
    std::lock_guard lock(mutex_);
    videoStreamingQualityBlock_ = std::move(block);
}

void TRVVideoCameraInput::reloadData() {
    // Does nothing without a data delegate; the delegate gets the raw pointer and the current
    // param context.
    if (auto receiver = dataDelegate()) receiver->videoInputDidReloadData(this, param());
}

void TRVVideoCameraInput::LogOutToConsole(const std::string& text) {
    // Every log line is prefixed with "[Camera] ".
    if (auto receiver = logDelegate()) receiver->videoInputDidLog(this, "[Camera] " + text);
}

// ------------------------------------------------------------------ start, stop, notifications

void TRVVideoCameraInput::start() {
    // A second start while already started is ignored.
    if (hasStart_.load()) return;
    // The start time is in place before a frame can see the first-frame mark.
    startVideoTime_.store(nowMilliseconds());
    // Arming the first-frame flag and setting hasStart_ before the session starts lets the first
    // delivered frame log its delay.
    isFirstVideo_.store(true);
    hasStart_.store(true);
    // The main queue is used when the utility reports the session queue unavailable; stop always
    // uses sessionQueue_.
    const auto queue = TRVVideoCaptureUtil::captureSessionQueueIsAvailable() ? sessionQueue_ : dispatch_get_main_queue();
    std::weak_ptr<TRVVideoCameraInput> weak = weakSelf();
    dispatch_async(queue, [weak] {
        const auto self = weak.lock();
        if (!self) return;
        // startRunning is skipped when the session already runs.
        if (const auto session = self->captureSession(); session && !session->isRunning()) session->startRunning();
    });
}

void TRVVideoCameraInput::stop() {
    // The exchange clears the flag atomically, so only one stop queues work, and frames are
    // refused from this point by the check in captureOutputDidOutputSampleBuffer.
    if (!hasStart_.exchange(false)) return;
    std::weak_ptr<TRVVideoCameraInput> weak = weakSelf();
    dispatch_async(sessionQueue_, [weak] {
        const auto self = weak.lock();
        if (!self) return;
        if (const auto session = self->captureSession(); session && session->isRunning()) {
            // Frames are refused while hasStart_ is false, so the counter is consumed by the first
            // two frames after the next start.
            self->changeQualitySkipFrames_.store(2);
            session->stopRunning();
        }
    });
}

void TRVVideoCameraInput::addObserver() {
    const auto center = NSNotificationCenter::defaultCenter();
    const auto session = captureSession();
    std::weak_ptr<TRVVideoCameraInput> weak = weakSelf();
    // on turns a member handler into a notification block holding only the weak pointer.
    const auto on = [weak](void (TRVVideoCameraInput::*handler)(const NSNotification&)) {
        return [weak, handler](const NSNotification& note) {
            if (const auto self = weak.lock()) ((*self).*handler)(note);
        };
    };
    std::vector<NSNotificationObserverToken> tokens;
    // Session notifications are filtered to this session; the two application notifications below
    // are not filtered by sender.
    tokens.push_back(center->addObserver(AVCaptureSessionWasInterruptedNotification, session.get(), nullptr,
                                         on(&TRVVideoCameraInput::handleInterruption)));
    tokens.push_back(center->addObserver(AVCaptureSessionInterruptionEndedNotification, session.get(), nullptr,
                                         [weak](const NSNotification&) {
                                             if (const auto self = weak.lock())
                                                 self->LogOutToConsole("Capture session interruption ended.");
                                         }));
    tokens.push_back(center->addObserver(AVCaptureSessionRuntimeErrorNotification, session.get(), nullptr,
                                         on(&TRVVideoCameraInput::handleRuntimeError)));
    tokens.push_back(center->addObserver(AVCaptureSessionDidStartRunningNotification, session.get(), nullptr,
                                         [weak](const NSNotification&) {
                                             if (const auto self = weak.lock()) self->sessionDidStart();
                                         }));
    tokens.push_back(center->addObserver(AVCaptureSessionDidStopRunningNotification, session.get(), nullptr,
                                         [weak](const NSNotification&) {
                                             if (const auto self = weak.lock()) self->sessionDidStop();
                                         }));
    tokens.push_back(center->addObserver(UIApplicationDidBecomeActiveNotification, [weak](const NSNotification&) {
        const auto self = weak.lock();
        if (!self) return;
        self->LogOutToConsole("Capture session: onBecomeActive");
        // Becoming active restarts capture, and entering background stops it, unless param says
        // the manager stopped capture.
        if (!self->param()->isManagerStop()) self->start();
    }));
    tokens.push_back(center->addObserver(UIApplicationDidEnterBackgroundNotification, [weak](const NSNotification&) {
        const auto self = weak.lock();
        if (!self) return;
        self->LogOutToConsole("Capture session: onEnterBackground");
        if (!self->param()->isManagerStop()) self->stop();
    }));
    std::lock_guard lock(mutex_);
    // The tokens are kept so the destructor can remove every observer.
    observers_ = std::move(tokens);
}

void TRVVideoCameraInput::sessionDidStart() {
    LogOutToConsole("Capture session started.");
    isRunning_.store(true);
    // Clearing this flag gives the next fatal error a fresh recovery attempt.
    hasReStartOnError_.store(false);
    std::shared_ptr<TRVVideoCaptureRunningDelegate> receiver;
    {
        std::lock_guard lock(mutex_);
        // The weak delegate is locked under mutex_ and called outside it.
        receiver = runningDelegate_.lock();
    }
    if (receiver) receiver->didSetCameraRunning(true);
}

void TRVVideoCameraInput::sessionDidStop() {
    LogOutToConsole("Capture session stopped.");
    isRunning_.store(false);
    std::shared_ptr<TRVVideoCaptureRunningDelegate> receiver;
    {
        std::lock_guard lock(mutex_);
        receiver = runningDelegate_.lock();
    }
    if (receiver) receiver->didSetCameraRunning(false);
}

void TRVVideoCameraInput::handleRuntimeError(const NSNotification& note) {
    // A missing error is logged as "(null)" and takes the fatal path.
    const NSError* error = note.userInfoValue<NSError>(AVCaptureSessionErrorKey);
    LogOutToConsole(format("Capture session runtime error: %s",
                           error ? error->localizedDescription().c_str() : "(null)"));
    // Only a media-services reset counts as non-fatal; every other error goes to handleFatalError.
    // Both run on sessionQueue_.
    const bool reset = error && error->code == AVErrorMediaServicesWereReset;
    std::weak_ptr<TRVVideoCameraInput> weak = weakSelf();
    dispatch_async(sessionQueue_, [weak, reset] {
        const auto self = weak.lock();
        if (!self) return;
        if (reset) {
            self->handleNonFatalError();
        } else {
            self->handleFatalError();
        }
    });
}

void TRVVideoCameraInput::handleNonFatalError() {
    // Restarts only when capture is meant to run.
    if (!hasStart_.load()) return;
    LogOutToConsole("Restarting capture session after error.");
    if (const auto session = captureSession()) session->startRunning();
}

void TRVVideoCameraInput::handleFatalError() {
    // One recovery per run: the flag is set here and cleared only by sessionDidStart, so a second
    // fatal error before a successful start just logs.
    if (hasReStartOnError_.load()) {
        LogOutToConsole("Previous fatal error recovery failed.");
        return;
    }
    LogOutToConsole("Attempting to recover from fatal capture error.");
    std::weak_ptr<TRVVideoCameraInput> weak = weakSelf();
    // The restart is queued once more instead of being run inline.
    dispatch_async(sessionQueue_, [weak] {
        if (const auto self = weak.lock()) self->handleNonFatalError();
    });
    hasReStartOnError_.store(true);
}

void TRVVideoCameraInput::handleInterruption(const NSNotification& note) {
    const int64_t* reason = note.userInfoValue<int64_t>(AVCaptureSessionInterruptionReasonKey);
    const char* name = nullptr;
    // A name is looked up only on major version 9 or later and for a nonzero reason; every other
    // case logs "(null)".
    if (systemMajorVersion() >= 9 && reason && *reason != 0) name = interruptionReasonName(*reason);
    LogOutToConsole(format("Capture session interrupted began: %s", name ? name : "(null)"));
}

// ------------------------------------------------------------------ frames

void TRVVideoCameraInput::captureOutputDidOutputSampleBuffer(AVCaptureVideoDataOutput*,
                                                             const CMSampleBufferRef& sampleBuffer,
                                                             AVCaptureConnection*) {
    // Frames are dropped when capture is not started or the buffer is empty, invalid or not ready.
    if (!hasStart_.load() || CMSampleBufferGetNumSamples(sampleBuffer) < 1 || !CMSampleBufferIsValid(sampleBuffer) ||
        !CMSampleBufferDataIsReady(sampleBuffer))
        return;
    // Each frame takes one from the skip counter and is dropped when the exchange succeeds.
    // Example: counter 2 drops the first frame (to 1) and the second (to 0), and the third passes.
    // A failed exchange reloads skip and tries again; at 0 the frame goes on.
    int64_t skip = changeQualitySkipFrames_.load();
    while (skip >= 1) {
        if (changeQualitySkipFrames_.compare_exchange_weak(skip, skip - 1)) return;
    }
    // The exchange lets only the first frame after a start log its delay. Example: started at 1000
    // ms and first frame at 1350 ms logs 350 ms.
    if (isFirstVideo_.exchange(false)) {
        const uint64_t first = nowMilliseconds();
        firstVideoTime_.store(first);
        // Signed: a clock read on another thread must not wrap the difference.
        const long long elapsed = static_cast<long long>(first) - static_cast<long long>(startVideoTime_.load());
        LogOutToConsole(format("Started back to the first frame video time-consuming : %lld ms", elapsed));
    }
    // The frame queue's thread is renamed on every frame.
    pthread_setname_np(pthread_self(), "TRVVideoCapture");
    // A snapshot request is one-shot: the exchange clears it, so one frame goes to the utility
    // with the completion block stored by snapShotWithCompletionBlock.
    if (isShouldCapture_.exchange(false)) {
        ImageBlock block;
        {
            std::lock_guard lock(mutex_);
            block = completionBlock_;
        }
        TRVVideoCaptureUtil::captureImageWithComplitionBlock(sampleBuffer, param()->videoCameraOrientation(),
                                                             param()->videoCameraPosition(), block);
    }
    // The snapshotted frame is still delivered as usual.
    deliver(sampleBuffer);
}

void TRVVideoCameraInput::captureOutputDidDropSampleBuffer(AVCaptureVideoDataOutput*,
                                                           const CMSampleBufferRef& sampleBuffer,
                                                           AVCaptureConnection*) {
    // Only a string attachment is printed; any other attachment or none logs "(null)".
    const auto reason = CMGetAttachment(sampleBuffer, kCMSampleBufferAttachmentKey_DroppedFrameReason, nullptr);
    const std::string text =
        reason && std::holds_alternative<std::string>(*reason) ? std::get<std::string>(*reason) : "(null)";
    LogOutToConsole(format("Dropped sample buffer. Reason: %s", text.c_str()));
}

// ------------------------------------------------------------------ preview view

std::shared_ptr<TRVVideoPreView> TRVVideoCameraInput::existingPreview() const {
    // Returns the preview without creating one.
    std::lock_guard lock(mutex_);
    return captureVideoPreview_;
}

std::shared_ptr<TRVVideoPreView> TRVVideoCameraInput::captureVideoPreview() {
    // The view is built outside the lock.
    if (auto view = existingPreview()) return view;
    auto view = TRVVideoPreView::initWithVideoParaCtx(param());
    const auto session = captureSession();
    view->setSession(session);
    view->previewLayer()->setVideoGravity(AVLayerVideoGravityResizeAspectFill);
    // The view receives the zoom block stored at this moment; a later setTRVZoomScaleValueBlock
    // does not reach a view that already exists.
    view->setTRVVideoPreViewZoomScaleValueBlock(TRVZoomScaleValueBlock());
    std::weak_ptr<TRVVideoCameraInput> weak = weakSelf();
    // A tap moves both the focus point and the exposure point to the tapped position.
    view->setTRVVideoPreViewManualFocusBlock([weak](CGPoint point) {
        const auto self = weak.lock();
        if (!self) return;
        self->changeTRVVideoPreViewManualFocusPoint(point);
        self->changeTRVVideoExposurePointOfInterestPoint(point);
    });
    {
        Configuration configuration(session);
        view->previewLayer()->connection()->setVideoOrientation(
            TRVVideoCaptureUtil::orientationForConnection(param()->videoCameraOrientation()));
    }
    {
        std::lock_guard lock(mutex_);
        // When another thread stored a preview meanwhile, that one is returned and this view is
        // dropped without the mirroring step.
        if (captureVideoPreview_) return captureVideoPreview_;
        captureVideoPreview_ = view;
    }
    changeFrontPreViewMirrored();
    return view;
}

// ------------------------------------------------------------------ controls

void TRVVideoCameraInput::changeZoomScale(double scale) {
    const auto ctx = param();
    // Zoom changes only when the value differs from param's. Example: with a maximum of 10, 0.5
    // gives 1 and 15 gives 10; param stores the clamped value. reloadData runs even when nothing
    // changed.
    if (scale != ctx->zoomScale()) {
        const double applied = std::min(std::max(scale, 1.0), getMaxZoomScale());
        ctx->setZoomScale(applied);
        if (const auto device = cameraDevice()) {
            NSErrorPtr error;
            if (device->lockForConfiguration(&error)) {
                // The zoom ramps at rate 100 instead of jumping; a failed lock is logged and param
                // still holds the new value.
                device->rampToVideoZoomFactor(applied, 100.0f);
                device->unlockForConfiguration();
            } else {
                LogOutToConsole(format("setZoomScale error:%s", error ? error->localizedDescription().c_str() : "(null)"));
            }
        }
    }
    reloadData();
}

double TRVVideoCameraInput::getMaxZoomScale() const {
    const auto device = cameraDevice();
    // Without a device the maximum is 1.0, so every zoom request clamps to 1.
    return device ? device->activeFormat().videoMaxZoomFactor : 1.0;
}

void TRVVideoCameraInput::setTRVZoomScaleValueBlock(ZoomBlock block) {
    std::weak_ptr<TRVVideoCameraInput> weak = weakSelf();
    // The wrapper clamps the value, updates param and the device, then calls the caller's block
    // with the clamped value on the main queue, directly when already there.
    ZoomBlock wrapper = [weak, block](double value) {
        const auto self = weak.lock();
        if (!self) return;
        const double maximum = self->getMaxZoomScale();
        const double scale = std::min(std::max(1.0, value), maximum);
        // Example: maximum 5, current 5, request 8 clamps to 5, so the wrapper returns without
        // reloadData, ramp or callback.
        if (self->param()->zoomScale() == maximum && scale == maximum) return;
        self->param()->setZoomScale(scale);
        self->reloadData();
        if (const auto device = self->cameraDevice()) {
            NSErrorPtr error;
            if (device->lockForConfiguration(&error)) {
                device->rampToVideoZoomFactor(scale, 100.0f);
                device->unlockForConfiguration();
            } else {
                self->LogOutToConsole(format("cameraDevice rampToVideoZoomFactor error:%s",
                                             error ? error->localizedDescription().c_str() : "(null)"));
            }
        }
        if (!block) return;
        if (dispatch_get_main_queue()->isCurrent()) {
            block(scale);
        } else {
            dispatch_async(dispatch_get_main_queue(), [block, scale] { block(scale); });
        }
    };
    std::lock_guard lock(mutex_);
    zoomBlock_ = std::move(wrapper);
}

TRVVideoCameraInput::ZoomBlock TRVVideoCameraInput::TRVZoomScaleValueBlock() const {
    std::lock_guard lock(mutex_);
    return zoomBlock_;
}

void TRVVideoCameraInput::changeTRVVideoPreViewManualFocusPoint(CGPoint point) {
    // Focus and exposure points change synchronously on the caller's thread, unlike the changes
    // routed through configureOnSessionQueue; unsupported devices and failed locks return without
    // a log.
    const auto device = cameraDevice();
    if (!device || !device->isFocusPointOfInterestSupported() || !device->isFocusModeSupported(AVCaptureFocusModeAutoFocus))
        return;
    if (!device->lockForConfiguration(nullptr)) return;
    device->setFocusPointOfInterest(point);
    device->setFocusMode(AVCaptureFocusModeAutoFocus);
    device->unlockForConfiguration();
}

void TRVVideoCameraInput::changeTRVVideoExposurePointOfInterestPoint(CGPoint point) {
    const auto device = cameraDevice();
    if (!device || !device->isExposurePointOfInterestSupported() ||
        !device->isExposureModeSupported(AVCaptureExposureModeAutoExpose))
        return;
    if (!device->lockForConfiguration(nullptr)) return;
    device->setExposurePointOfInterest(point);
    device->setExposureMode(AVCaptureExposureModeAutoExpose);
    device->unlockForConfiguration();
}

// Queues a device change that runs while the device is locked for configuration; a failed lock
// logs and drops the change.
void TRVVideoCameraInput::configureOnSessionQueue(std::function<void(AVCaptureDevice&)> change) {
    std::weak_ptr<TRVVideoCameraInput> weak = weakSelf();
    dispatch_async(sessionQueue_, [weak, change = std::move(change)] {
        const auto self = weak.lock();
        if (!self) return;
        // The device is read when the block runs, so a camera switched in the meantime receives
        // the change.
        const auto device = self->cameraDevice();
        if (!device) return;
        NSErrorPtr error;
        if (!device->lockForConfiguration(&error)) {
            self->LogOutToConsole(format("Could not lock device for configuration: %s",
                                         error ? error->localizedDescription().c_str() : "(null)"));
            return;
        }
        change(*device);
        device->unlockForConfiguration();
    });
}

void TRVVideoCameraInput::setFocusMode(int64_t mode) {
    // The mode is stored even when the device does not support it; changeLensPosition checks
    // support of this stored mode.
    focusMode_.store(mode);
    configureOnSessionQueue([mode](AVCaptureDevice& device) {
        if (device.isFocusModeSupported(mode)) device.setFocusMode(mode);
    });
}

void TRVVideoCameraInput::supportedContinuousAutoFocus() {
    // Continuous autofocus is requested only when param allows it, and it is applied later on
    // sessionQueue_.
    if (param()->isSupportedAutoFocus()) setFocusMode(AVCaptureFocusModeContinuousAutoFocus);
}

void TRVVideoCameraInput::changeLensPosition(float position) {
    // Only positions from 0 to 1 pass; NaN fails both comparisons and is refused.
    if (!(position >= 0.0f && position <= 1.0f)) {
        LogOutToConsole("lensPosition change failed");
        return;
    }
    std::weak_ptr<TRVVideoCameraInput> weak = weakSelf();
    dispatch_async(sessionQueue_, [weak, position] {
        const auto self = weak.lock();
        if (!self) return;
        const auto device = self->cameraDevice();
        if (!device || !device->isFocusModeSupported(self->focusMode_.load())) return;
        // The support check runs on sessionQueue_, and the lens change is queued once more as a
        // separate step.
        self->configureOnSessionQueue(
            [position](AVCaptureDevice& d) { d.setFocusModeLockedWithLensPosition(position); });
    });
}

void TRVVideoCameraInput::setExposureMode(int64_t mode) {
    exposureMode_.store(mode);
    configureOnSessionQueue([mode](AVCaptureDevice& device) {
        if (device.isExposureModeSupported(mode)) device.setExposureMode(mode);
    });
}

void TRVVideoCameraInput::changeExposureDuration(float seconds) {
    std::weak_ptr<TRVVideoCameraInput> weak = weakSelf();
    dispatch_async(sessionQueue_, [weak, seconds] {
        const auto self = weak.lock();
        const auto device = self ? self->cameraDevice() : nullptr;
        if (!device) return;
        const auto format = device->activeFormat();
        // The duration is checked against the active format's range in seconds.
        if (!(seconds >= CMTimeGetSeconds(format.minExposureDuration) &&
              seconds <= CMTimeGetSeconds(format.maxExposureDuration))) {
            self->LogOutToConsole("exposureDuration is beyond the scope of maximum minimum");
            return;
        }
        self->configureOnSessionQueue([seconds](AVCaptureDevice& d) {
            // A timescale of 1e9 keeps nanosecond precision: 0.01 s becomes 10,000,000 over
            // 1,000,000,000; ISO stays as it is.
            d.setExposureModeCustomWithDuration(CMTimeMakeWithSeconds(seconds, 1000000000), AVCaptureISOCurrent);
        });
    });
}

void TRVVideoCameraInput::changeISO(float iso) {
    std::weak_ptr<TRVVideoCameraInput> weak = weakSelf();
    dispatch_async(sessionQueue_, [weak, iso] {
        const auto self = weak.lock();
        const auto device = self ? self->cameraDevice() : nullptr;
        if (!device) return;
        const auto format = device->activeFormat();
        // ISO must lie within the active format's range; the exposure duration stays as it is.
        if (!(iso >= format.minISO && iso <= format.maxISO)) {
            self->LogOutToConsole("ISO is beyond the scope of maximum minimum");
            return;
        }
        self->configureOnSessionQueue(
            [iso](AVCaptureDevice& d) { d.setExposureModeCustomWithDuration(AVCaptureExposureDurationCurrent, iso); });
    });
}

double TRVVideoCameraInput::minExposureTargetBias() const {
    const auto device = cameraDevice();
    // Without a device both bias limits are 0.0.
    return device ? device->minExposureTargetBias() : 0.0;
}

double TRVVideoCameraInput::maxExposureTargetBias() const {
    const auto device = cameraDevice();
    return device ? device->maxExposureTargetBias() : 0.0;
}

void TRVVideoCameraInput::changeExposureTargetBias(float bias) {
    std::weak_ptr<TRVVideoCameraInput> weak = weakSelf();
    dispatch_async(sessionQueue_, [weak, bias] {
        const auto self = weak.lock();
        // A missing device returns before the range check, so the 0.0 fallback limits do not
        // refuse a bias here.
        if (!self || !self->cameraDevice()) return;
        if (!(bias >= self->minExposureTargetBias() && bias <= self->maxExposureTargetBias())) {
            self->LogOutToConsole("exposureTargetBias is beyond the scope of maximum minimum");
            return;
        }
        self->configureOnSessionQueue([bias](AVCaptureDevice& d) { d.setExposureTargetBias(bias); });
    });
}

void TRVVideoCameraInput::setWbMode(int64_t mode) {
    wbMode_.store(mode);
    configureOnSessionQueue([mode](AVCaptureDevice& device) {
        if (device.isWhiteBalanceModeSupported(mode)) device.setWhiteBalanceMode(mode);
    });
}

void TRVVideoCameraInput::changeWhiteBalanceGains(AVCaptureWhiteBalanceGains gains) {
    // Gains are clamped with the device in use at call time, before the change is queued.
    const auto normalized = normalizedGains(gains);
    configureOnSessionQueue([normalized](AVCaptureDevice& device) {
        device.setWhiteBalanceModeLockedWithDeviceWhiteBalanceGains(normalized);
    });
}

AVCaptureWhiteBalanceGains TRVVideoCameraInput::normalizedGains(AVCaptureWhiteBalanceGains gains) const {
    const auto device = cameraDevice();
    const float maximum = device ? device->maxWhiteBalanceGain() : 1.0f;
    // Each channel is clamped to 1 through the device's maximum gain. Example: maximum 4 turns
    // {0.5, 2, 6} into {1, 2, 4}; without a device every channel becomes 1.
    const auto clamp = [maximum](float g) { return std::min(std::max(g, 1.0f), maximum); };
    return {clamp(gains.redGain), clamp(gains.greenGain), clamp(gains.blueGain)};
}

bool TRVVideoCameraInput::isFlashAvailable() const {
    const auto device = cameraDevice();
    // Both having a flash and its current availability are required; the torch check below is
    // built the same way.
    return device && device->hasFlash() && device->isFlashAvailable();
}

bool TRVVideoCameraInput::isTorchAvailable() const {
    const auto device = cameraDevice();
    return device && device->hasTorch() && device->isTorchAvailable();
}

void TRVVideoCameraInput::enableFlash(bool on) {
    // Runs synchronously inside a session configuration; a failed lock returns silently and the
    // configuration still commits.
    if (!isFlashAvailable()) return;
    const auto device = cameraDevice();
    Configuration configuration(captureSession());
    if (!device->lockForConfiguration(nullptr)) return;
    const int64_t mode = on ? AVCaptureFlashModeOn : AVCaptureFlashModeOff;
    // An unsupported mode is logged and the device is unlocked unchanged.
    if (device->isFlashModeSupported(mode)) {
        device->setFlashMode(mode);
    } else {
        LogOutToConsole("cameraDevice is not supported flashMode");
    }
    device->unlockForConfiguration();
}

void TRVVideoCameraInput::enableTorch(bool on) {
    if (!isTorchAvailable()) return;
    const auto device = cameraDevice();
    Configuration configuration(captureSession());
    if (!device->lockForConfiguration(nullptr)) return;
    const int64_t mode = on ? AVCaptureTorchModeOn : AVCaptureTorchModeOff;
    if (device->isTorchModeSupported(mode)) {
        device->setTorchMode(mode);
    } else {
        LogOutToConsole("cameraDevice is not supported torchMode");
    }
    device->unlockForConfiguration();
}

void TRVVideoCameraInput::changeFlash(bool on) {
    // Flash and torch follow the same switch; each is skipped when its hardware is unavailable.
    enableFlash(on);
    enableTorch(on);
}

void TRVVideoCameraInput::changeFrontPreViewMirrored() {
    Configuration configuration(captureSession());
    const auto view = existingPreview();
    // Nothing changes without a preview or when its connection cannot mirror.
    if (!view) return;
    const auto& connection = view->previewLayer()->connection();
    if (!connection->isVideoMirroringSupported()) return;
    connection->setAutomaticallyAdjustsVideoMirroring(false);
    // Position 1 uses param's front-mirroring flag; every other position is shown unmirrored.
    connection->setVideoMirrored(param()->videoCameraPosition() == 1 ? param()->isFrontPreViewMirroredOn() : false);
}

void TRVVideoCameraInput::snapShotWithCompletionBlock(ImageBlock block) {
    {
        std::lock_guard lock(mutex_);
        // A second call before a frame arrives replaces the block, and only one capture happens.
        completionBlock_ = std::move(block);
    }
    isShouldCapture_.store(true);
}

void TRVVideoCameraInput::logVideoParaCtxToConsole() {
    LogOutToConsole(TRVVideoSwitchClassify::shareInstance()->LogOutToConsole(*param()));
}

// ------------------------------------------------------------------ reconfiguration

void TRVVideoCameraInput::changeCaptureVideoQuality(int64_t quality) {
    // The new preset is stored at once and applied later on sessionQueue_.
    reloadData();
    {
        std::lock_guard lock(mutex_);
        sessionPreset_ = TRVVideoCaptureUtil::videoStreamingQualityConvertSessionPreset(quality);
    }
    std::weak_ptr<TRVVideoCameraInput> weak = weakSelf();
    dispatch_async(sessionQueue_, [weak, quality] {
        const auto self = weak.lock();
        if (!self) return;
        const auto session = self->captureSession();
        const auto ctx = self->param();
        {
            Configuration configuration(session);
            const auto preset = self->sessionPreset();
            if (session->canSetSessionPreset(preset)) {
                session->setSessionPreset(preset);
                // On success the next two frames are dropped, preQuality_ takes param's level and
                // the refusal count resets.
                self->changeQualitySkipFrames_.store(2);
                self->preQuality_.store(ctx->videoStreamingQuality());
                self->qualityRefusals_.store(0);
            } else {
                // On refusal param falls back to preQuality_ and the change is retried with that
                // level; the count resets only on a success.
                const int64_t previous = self->preQuality_.load();
                self->LogOutToConsole(format("changeCaptureVideoQuality error: %ld -> %d", static_cast<long>(previous),
                                             static_cast<int>(ctx->videoStreamingQuality())));
                // Each refusal asks twice for the previous level; a previous level that is refused
                // as well must not keep the queue busy for ever.
                if (self->qualityRefusals_.fetch_add(1) < kMaxQualityRefusals) {
                    ctx->setVideoStreamingQuality(previous);
                    self->changeCaptureVideoQuality(previous);
                } else {
                    self->LogOutToConsole(format("changeCaptureVideoQuality gives up at %ld", static_cast<long>(previous)));
                }
            }
            // Frame rate is reapplied after the preset, whether or not it changed.
            TRVVideoCaptureUtil::shareInstance()->videoDeviceSetFps(self->cameraDevice(), ctx->videoFps());
            // From version 13.0 the current exposure point is applied again in auto-expose mode.
            if (systemVersion() >= 13.0) {
                if (const auto device = self->cameraDevice())
                    self->changeTRVVideoExposurePointOfInterestPoint(device->exposurePointOfInterest());
            }
        }
        // The block is called outside the lock, on sessionQueue_, with this call's requested
        // quality, even when it was refused.
        QualityBlock block;
        {
            std::lock_guard lock(self->mutex_);
            block = self->videoStreamingQualityBlock_;
        }
        if (block) block(quality);
    });
}

void TRVVideoCameraInput::changeFrameRate(uint32_t fps) {
    reloadData();
    // The log shows param's frame rate; the device receives the fps argument.
    LogOutToConsole(format("capture setFrameRate %d", static_cast<int>(param()->videoFps())));
    std::weak_ptr<TRVVideoCameraInput> weak = weakSelf();
    dispatch_async(sessionQueue_, [weak, fps] {
        if (const auto self = weak.lock()) TRVVideoCaptureUtil::shareInstance()->videoDeviceSetFps(self->cameraDevice(), fps);
    });
}

// The argument is ignored; orientation comes from param. This runs on the caller's thread and
// creates the preview when none exists.
void TRVVideoCameraInput::changeCameraOrientation(int64_t) {
    reloadData();
    LogOutToConsole(format("capture setCameraOrientation %ld", static_cast<long>(param()->videoCameraOrientation())));
    videoConnection();
    const auto view = captureVideoPreview();
    view->previewLayer()->connection()->setVideoOrientation(
        TRVVideoCaptureUtil::orientationForConnection(param()->videoCameraOrientation()));
    VoidBlock block;
    {
        std::lock_guard lock(mutex_);
        block = cameraOrientationBlock_;
    }
    if (block) block();
}

// The current input is removed first so the session can accept the new one; adaptiveQuality may
// lower the quality level for it.
bool TRVVideoCameraInput::replaceCamera(const AVCaptureDevicePtr& device, const AVCaptureDeviceInputPtr& input) {
    const auto session = captureSession();
    const auto previous = videoDevice_->input();
    if (previous) session->removeInput(previous);
    if (!input || !adaptiveQuality(input)) {
        // The target cannot be used: the camera in use stays.
        if (previous && session->canAddInput(previous)) session->addInput(previous);
        LogOutToConsole("capture switch Camera failed: the previous camera stays");
        return false;
    }
    setCameraDevice(device);
    videoDevice_->setDevice(device);
    videoDevice_->setInput(input);
    return true;
}

void TRVVideoCameraInput::switchCamera(int64_t position) {
    // Position 1 means front; any other value means back.
    const bool front = position == 1;
    std::weak_ptr<TRVVideoCameraInput> weak = weakSelf();
    dispatch_async(sessionQueue_, [weak, front] {
        const auto self = weak.lock();
        if (!self) return;
        const auto session = self->captureSession();
        if (session->isRunning()) {
            // The next two frames after the switch are dropped.
            self->changeQualitySkipFrames_.store(2);
            session->stopRunning();
        }
        {
            Configuration configuration(session);
            const auto input = self->cameraInput(front);
            // A missing input passes null to replaceCamera, which then restores the previous
            // camera.
            self->replaceCamera(input ? input->device() : nullptr, input);
            self->supportedContinuousAutoFocus();
            self->videoConnection();
            TRVVideoCaptureUtil::shareInstance()->videoDeviceSetFps(self->cameraDevice(), self->param()->videoFps());
        }
        self->changeFrontPreViewMirrored();
        // Only a camera the application wants running starts again.
        if (!session->isRunning() && self->hasStart_.load()) session->startRunning();
        self->reloadData();
        std::weak_ptr<TRVVideoCameraInput> again = self;
        // The position block runs on the main queue after the switch.
        dispatch_async(dispatch_get_main_queue(), [again] {
            const auto input = again.lock();
            if (!input) return;
            VoidBlock block;
            {
                std::lock_guard lock(input->mutex_);
                block = input->cameraPostionBlock_;
            }
            if (block) block();
        });
    });
    // This log runs on the caller's thread, before the queued switch, and reads param's position.
    LogOutToConsole(format("capture switch Camera %s", param()->videoCameraPosition() == 0
                                                           ? "TRVVideoCameraPositionBack"
                                                           : "TRVVideoCameraPositionFront"));
}

void TRVVideoCameraInput::switchCaptureMode(int64_t mode) {
    reloadData();
    // Param's mode 0 is logged as RGB and every other mode as YUV.
    LogOutToConsole(format("capture switch videoOutputMode %s",
                           param()->videoOutputMode() == 0 ? "TRVVideoOutputModeRGB" : "TRVVideoOutputModeYUV"));
    std::weak_ptr<TRVVideoCameraInput> weak = weakSelf();
    dispatch_async(sessionQueue_, [weak, mode] {
        const auto self = weak.lock();
        if (!self) return;
        Configuration configuration(self->captureSession());
        // The format comes from pixelFormatForMode alone, without the YUV availability check used
        // when the output was built.
        self->videoDataOutput()->setVideoSettings({pixelFormatForMode(mode), false});
    });
}

// Reapplies orientation, mirroring and centre exposure on the data connection.
void TRVVideoCameraInput::videoCaptureConnection() { videoConnection(); }

void TRVVideoCameraInput::switchCaptureDeviceInput(const std::shared_ptr<TRVVideoDevice>& target) {
    // A null target is ignored; otherwise the target's own device and input are used as given.
    if (!target) return;
    std::weak_ptr<TRVVideoCameraInput> weak = weakSelf();
    dispatch_async(sessionQueue_, [weak, target] {
        const auto self = weak.lock();
        if (!self) return;
        const auto session = self->captureSession();
        // Unlike switchCamera, no frames are skipped and no position block is called.
        if (session->isRunning()) session->stopRunning();
        {
            Configuration configuration(session);
            self->replaceCamera(target->device(), target->input());
            self->supportedContinuousAutoFocus();
            self->videoConnection();
            TRVVideoCaptureUtil::shareInstance()->videoDeviceSetFps(self->cameraDevice(), self->param()->videoFps());
        }
        self->changeFrontPreViewMirrored();
        if (!session->isRunning() && self->hasStart_.load()) session->startRunning();
        self->reloadData();
    });
}

std::vector<std::shared_ptr<TRVVideoDevice>> TRVVideoCameraInput::captureDeviceInputs() {
    std::vector<std::shared_ptr<TRVVideoDevice>> out;
    // Only devices with video or muxed media are listed, each with a freshly created input;
    // devices whose input fails are left out and nothing is cached.
    for (const auto& device : AVCaptureDevice::devices()) {
        if (!device->hasMediaType(AVMediaTypeVideo) && !device->hasMediaType(AVMediaTypeMuxed)) continue;
        NSErrorPtr error;
        auto input = AVCaptureDeviceInput::deviceInputWithDevice(device, &error);
        if (input && !error) out.push_back(std::make_shared<TRVVideoDevice>(device, input));
    }
    return out;
}
