/*
 * Runs a capture session. Configuration calls edit inputs_, outputs_ and the preset under mutex_,
 * and commitLocked publishes them as committed_, which the capture loop copies for each picture.
 * startRunning queues captureLoop on the session's capture queue under a new generation, and
 * stopCapture bumps the generation and waits on that queue. Each captureOne pass reopens the frame
 * source when the camera, output, format or rate changed, then reads, converts, wraps and delivers
 * one picture. Camera failures end the loop and return through captureFailed on a global queue.
 */
#include "Platform/AVFoundation/AVCaptureSession.h"

#include <algorithm>
#include <thread>

#include "Platform/AVFoundation/AVCaptureFrameConverter.h"
#include "Platform/AVFoundation/AVCaptureFrameSource.h"
#include "Platform/AVFoundation/AVCaptureTypes.h"
#include "Platform/CoreMedia/CMFormatDescription.h"

namespace {

struct PresetSize {
    const AVCaptureSessionPreset* preset;
    double width;
    double height;
};

// Two presets share 1280x720, so either one finds the same camera format; High is absent because
// both lookups handle it separately.
const PresetSize kPresetSizes[] = {
    {&AVCaptureSessionPresetLow, 192, 144},
    {&AVCaptureSessionPresetMedium, 480, 360},
    {&AVCaptureSessionPreset352x288, 352, 288},
    {&AVCaptureSessionPreset640x480, 640, 480},
    {&AVCaptureSessionPresetiFrame960x540, 960, 540},
    {&AVCaptureSessionPresetiFrame1280x720, 1280, 720},
    {&AVCaptureSessionPreset1280x720, 1280, 720},
    {&AVCaptureSessionPreset1920x1080, 1920, 1080},
};

// The camera's format for a preset: the format of the preset's size, or its largest for High.
const AVCaptureDeviceFormat* formatForPreset(const AVCaptureSessionPreset& preset, const AVCaptureDevice& device) {
    const auto& formats = device.formats();
    if (preset == AVCaptureSessionPresetHigh) {
        const AVCaptureDeviceFormat* best = nullptr;
        for (const auto& format : formats)
            if (!best || format.width * format.height > best->width * best->height) best = &format;
        return best;
    }
    // Other presets need an exact width and height match; an unknown preset gets size 0x0 and so
    // matches only a 0x0 format.
    const CGSize size = AVCaptureSession::sizeForPreset(preset);
    for (const auto& format : formats)
        if (format.width == size.width && format.height == size.height) return &format;
    return nullptr;
}

// Idle wait of the capture loop while it has no camera to read.
constexpr auto kIdleWait = std::chrono::milliseconds(5);

} // namespace

// Portrait gives 90, LandscapeLeft 180 and PortraitUpsideDown 270; LandscapeRight, the
// connection's default, and any other value give 0, so a default connection keeps the landscape
// size.
int AVCaptureConnection::rotationDegrees() const {
    switch (videoOrientation()) {
    case AVCaptureVideoOrientationPortrait: return 90;
    case AVCaptureVideoOrientationLandscapeLeft: return 180;
    case AVCaptureVideoOrientationPortraitUpsideDown: return 270;
    default: return 0;
    }
}

// High always reports 1920x1080 here, although formatForPreset gives High the camera's largest
// format whatever its size; the zero size of an unknown preset is what presetFitsLocked refuses.
CGSize AVCaptureSession::sizeForPreset(const AVCaptureSessionPreset& preset) {
    if (preset == AVCaptureSessionPresetHigh) return CGSizeMake(1920, 1080);
    for (const auto& entry : kPresetSizes)
        if (*entry.preset == preset) return CGSizeMake(entry.width, entry.height);
    return CGSizeMake(0, 0);
}

AVCaptureSession::AVCaptureSession() : captureQueue_(dispatch_queue_create("com.zembrix.avcapture.capture")) {}

// Ends and waits for a running loop, but posts no stop notification.
AVCaptureSession::~AVCaptureSession() { stopCapture(); }

// ---- configuration ----

void AVCaptureSession::beginConfiguration() {
    std::lock_guard lock(mutex_);
    ++configDepth_;
}

void AVCaptureSession::commitConfiguration() {
    std::lock_guard lock(mutex_);
    // A commit without a matching begin does not go below zero and publishes at once. Example:
    // begin, begin, commit leaves depth 1 and publishes nothing; the next commit reaches 0 and
    // publishes.
    if (configDepth_ > 0) --configDepth_;
    if (configDepth_ == 0) commitLocked();
}

void AVCaptureSession::commitLocked() {
    // Add, remove and preset calls reach here too; inside a configuration they return early, and
    // their changes wait for the outermost commit.
    if (configDepth_ > 0) return;
    Config config;
    for (const auto& input : inputs_)
        if (input->device()->hasMediaType(AVMediaTypeVideo)) config.device = input->device();
    if (!outputs_.empty()) config.output = outputs_.front();
    if (config.device) {
        // The camera's format is switched only when it has one for the preset; otherwise it keeps
        // its current format.
        if (const auto* format = formatForPreset(preset_, *config.device)) config.device->selectFormatForSession(*format);
    }
    committed_ = config;
}

bool AVCaptureSession::presetFitsLocked(const AVCaptureSessionPreset& preset, const AVCaptureDevicePtr& device) const {
    // Refusals come in order: an unknown preset, a preset listed by setUnsupportedPresets, then a
    // camera with no format for it. With no camera, every known and allowed preset fits.
    if (sizeForPreset(preset).width <= 0) return false;
    if (std::find(unsupported_.begin(), unsupported_.end(), preset) != unsupported_.end()) return false;
    return !device || formatForPreset(preset, *device) != nullptr;
}

bool AVCaptureSession::canSetSessionPreset(const AVCaptureSessionPreset& preset) const {
    std::lock_guard lock(mutex_);
    AVCaptureDevicePtr device;
    for (const auto& input : inputs_) device = input->device();
    return presetFitsLocked(preset, device);
}

AVCaptureSessionPreset AVCaptureSession::sessionPreset() const {
    std::lock_guard lock(mutex_);
    return preset_;
}

void AVCaptureSession::setSessionPreset(const AVCaptureSessionPreset& preset) {
    if (!canSetSessionPreset(preset)) return;
    std::lock_guard lock(mutex_);
    preset_ = preset;
    for (const auto& input : inputs_) input->device()->formatResetDue();
    // The capture loop reads the camera's active format on every pass, so a changed format reopens
    // the source at the next picture.
    commitLocked();
}

void AVCaptureSession::setUnsupportedPresets(std::vector<AVCaptureSessionPreset> presets) {
    std::lock_guard lock(mutex_);
    unsupported_ = std::move(presets);
}

std::vector<AVCaptureDeviceInputPtr> AVCaptureSession::inputs() const {
    std::lock_guard lock(mutex_);
    return inputs_;
}

bool AVCaptureSession::canAddInput(const AVCaptureDeviceInputPtr& input) const {
    if (!input) return false;
    std::lock_guard lock(mutex_);
    // One camera at a time.
    if (!inputs_.empty()) return false;
    // The camera must have a format for the current preset; e.g. with preset 1920x1080, a camera
    // whose largest format is 1280x720 is refused.
    return presetFitsLocked(preset_, input->device());
}

void AVCaptureSession::addInput(const AVCaptureDeviceInputPtr& input) {
    if (!canAddInput(input)) return;
    std::lock_guard lock(mutex_);
    inputs_.push_back(input);
    input->device()->formatResetDue();
    commitLocked();
}

void AVCaptureSession::removeInput(const AVCaptureDeviceInputPtr& input) {
    std::lock_guard lock(mutex_);
    inputs_.erase(std::remove(inputs_.begin(), inputs_.end(), input), inputs_.end());
    commitLocked();
}

std::vector<AVCaptureVideoDataOutputPtr> AVCaptureSession::outputs() const {
    std::lock_guard lock(mutex_);
    return outputs_;
}

bool AVCaptureSession::canAddOutput(const AVCaptureVideoDataOutputPtr& output) const {
    std::lock_guard lock(mutex_);
    return output && outputs_.empty();
}

void AVCaptureSession::addOutput(const AVCaptureVideoDataOutputPtr& output) {
    if (!canAddOutput(output)) return;
    std::lock_guard lock(mutex_);
    outputs_.push_back(output);
    commitLocked();
}

void AVCaptureSession::removeOutput(const AVCaptureVideoDataOutputPtr& output) {
    std::lock_guard lock(mutex_);
    outputs_.erase(std::remove(outputs_.begin(), outputs_.end(), output), outputs_.end());
    commitLocked();
}

// ---- running ----

void AVCaptureSession::post(const char* name, NSNotificationUserInfo userInfo) {
    // The session itself is the notification's object through shared_from_this, so the session
    // must be owned by a shared_ptr when it posts.
    NSNotificationCenter::defaultCenter()->post(name, NSNotificationObject(shared_from_this()), std::move(userInfo));
}

void AVCaptureSession::startRunning() {
    {
        std::lock_guard lock(runMutex_);
        if (running_.load()) return;
        running_.store(true);
        // Each run gets a new generation. E.g. the first start moves it from 0 to 1 and the loop
        // runs with 1; the following stop moves it to 2, which that loop sees at its next check,
        // and then it returns.
        const uint64_t generation = generation_.fetch_add(1) + 1;
        std::weak_ptr<AVCaptureSession> weakSelf = weak_from_this();
        dispatch_async(captureQueue_, [weakSelf, generation] { captureLoop(weakSelf, generation); });
    }
    // Posted after runMutex_ is released, so an observer that starts or stops the session from the
    // notification does not relock that mutex.
    post(AVCaptureSessionDidStartRunningNotification);
}

bool AVCaptureSession::stopCapture() {
    std::lock_guard lock(runMutex_);
    // exchange makes a second stop return false, so only one stop notification follows each start.
    if (!running_.exchange(false)) return false;
    generation_.fetch_add(1);
    // Wait for the loop of the ended run (inline, and so at once, on the capture queue itself).
    dispatch_sync(captureQueue_, [] {});
    return true;
}

void AVCaptureSession::stopRunning() {
    if (stopCapture()) post(AVCaptureSessionDidStopRunningNotification);
}

void AVCaptureSession::reportRuntimeError(const NSError& error) {
    stopRunning();
    post(AVCaptureSessionRuntimeErrorNotification, {{AVCaptureSessionErrorKey, error}});
}

void AVCaptureSession::captureFailed(uint64_t generation, const NSError& error) {
    // A failure that arrives after its run ended is dropped; e.g. the session was stopped and
    // restarted before this block ran, so the generation moved on.
    if (generation_.load() != generation) return;
    reportRuntimeError(error);
}

void AVCaptureSession::interrupt(int64_t reason) {
    // running_ stays true: captureOne sees the flag, releases the camera and idles until
    // endInterruption clears it.
    interrupted_.store(true);
    post(AVCaptureSessionWasInterruptedNotification, {{AVCaptureSessionInterruptionReasonKey, reason}});
}

void AVCaptureSession::endInterruption() {
    interrupted_.store(false);
    post(AVCaptureSessionInterruptionEndedNotification);
}

void AVCaptureSession::captureLoop(const std::weak_ptr<AVCaptureSession>& weakSelf, uint64_t generation) {
    std::unique_ptr<AVCaptureFrameSource> source;
    AVCaptureFrameConverter converter;
    Config open;
    for (;;) {
        // The session is locked afresh for each picture, so it can be destroyed between pictures,
        // and the loop then returns.
        const auto self = weakSelf.lock();
        if (!self || self->generation_.load() != generation) return;
        NSErrorPtr error;
        if (!self->captureOne(generation, source, converter, open, &error)) {
            source.reset();
            // A failure that set no error is reported as AVErrorUnknown.
            const NSError failure = error ? *error : NSError(AVFoundationErrorDomain, AVErrorUnknown);
            // Reported off the capture queue: stopping waits for this loop to end.
            dispatch_async(dispatch_get_global_queue(), [weakSelf, generation, failure] {
                if (const auto session = weakSelf.lock()) session->captureFailed(generation, failure);
            });
            return;
        }
    }
}

bool AVCaptureSession::captureOne(uint64_t generation, std::unique_ptr<AVCaptureFrameSource>& source,
                                  AVCaptureFrameConverter& converter, Config& open, NSErrorPtr* error) {
    Config want;
    {
        std::lock_guard lock(mutex_);
        // Only the camera and output are copied under mutex_; the format and rate are read from
        // the camera below, outside the lock.
        want.device = committed_.device;
        want.output = committed_.output;
    }
    if (!want.device || !want.output || interrupted_.load()) {
        // No picture path (or an interruption): the camera is released until there is one.
        source.reset();
        open = {};
        std::this_thread::sleep_for(kIdleWait);
        return true;
    }
    const AVCaptureDeviceFormat format = want.device->activeFormat();
    want.width = format.width;
    want.height = format.height;
    want.fps = want.device->activeFrameRate();
    // Config's == compares camera, output, size and rate, so a new output or a changed format or
    // rate also reopens the source; e.g. a preset change from 640x480 to 1280x720 changes the
    // width and height.
    if (!source || !(open == want)) {
        source.reset();
        source = AVCaptureFrameSource::open(want.device->source(), want.width, want.height, want.fps, error);
        if (!source) return false;
        open = want;
    }
    const AVFrame* picture = source->read(error);
    if (!picture) return false;
    // The picture's time is when the camera gave it, before the conversion.
    const auto capturedAt = static_cast<int64_t>(dispatch_monotonic_now_ns());
    // A stop during the read leaves the picture unsent; true is returned and the loop then ends at
    // its generation check.
    if (generation_.load() != generation) return true;

    const auto& connection = want.output->connection();
    AVCaptureFrameConverter::Request request;
    request.width = want.width;
    request.height = want.height;
    request.pixelFormat = want.output->deliveredPixelFormat();
    request.zoomFactor = want.device->digitalZoomFactor();
    // Webcams and the test source give upright pictures whatever the interface's orientation
    // (unlike a phone's sensor, they do not turn with it): a portrait connection gets the
    // portrait middle of the picture, never a turned one.
    const bool portrait = connection->rotationDegrees() % 180 != 0;
    // Example: a 1280x720 format on a Portrait connection asks the converter for 720x1280 output.
    request.outputWidth = portrait ? want.height : want.width;
    request.outputHeight = portrait ? want.width : want.height;
    request.mirrored = connection->isVideoMirrored();
    CVPixelBufferRef pixelBuffer = converter.convert(picture, request);
    // A failed conversion, description or sample buffer skips the picture but returns true, so the
    // run goes on.
    if (!pixelBuffer) return true;

    CMVideoFormatDescriptionRef description;
    if (CMVideoFormatDescriptionCreateForImageBuffer(pixelBuffer, &description) != 0) return true;
    CMSampleTimingInfo timing;
    // The duration is one frame at the camera's rate in nanoseconds; at 30 fps that is about
    // 33333333.
    timing.duration = CMTimeMakeWithSeconds(1.0 / want.fps, 1000000000);
    timing.presentationTimeStamp = CMTimeMake(capturedAt, 1000000000);
    timing.decodeTimeStamp = kCMTimeInvalid;
    CMSampleBufferRef sampleBuffer;
    if (CMSampleBufferCreateReadyWithImageBuffer(pixelBuffer, description, &timing, &sampleBuffer) != 0) return true;
    // Counted once the sample buffer exists, even when the output then drops it as late.
    delivered_.fetch_add(1);
    want.output->deliver(sampleBuffer);
    return true;
}
