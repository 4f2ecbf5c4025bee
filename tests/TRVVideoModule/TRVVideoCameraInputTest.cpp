// The camera input against the simulated camera (lavfi's sources) through the real capture code:
// set-up and its quality fall-back, frame delivery and its skip counts, reconfiguration, the
// controls and their ranges, error recovery, the preview view and the capture utilities.

#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoCameraInput.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "Platform/UIKit/UIApplication.h"
#include "Platform/UIKit/UIDevice.h"
#include "Platform/UIKit/UIScreen.h"
#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoCaptureUtil.h"
#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoSwitchClassify.h"
#include "Video/VideoModule/TRVVideoModule/TRVVideoModuleDefine.h"
#include "Video/VideoModule/TRVVideoModule/TRVVideoModuleUtil.h"

namespace {

using namespace std::chrono_literals;

// What the camera input tells its owner: frames, log lines and parameter reloads.
class Owner : public TRVVideoInputDelegate, public TRVVideoInputLogDelegate, public TRVVideoInputDataDelegate {
public:
    // Each callback stores what it got under the mutex and wakes every waiter, so that each waiter
    // rechecks its condition.
    void videoInputDidCaptureSampleBuffer(TRVVideoInput*, const CMSampleBufferRef& buffer) override {
        std::lock_guard lock(mutex);
        frames.push_back(buffer);
        changed.notify_all();
    }
    void videoInputDidLog(TRVVideoInput*, const std::string& line) override {
        std::lock_guard lock(mutex);
        logs.push_back(line);
        changed.notify_all();
    }
    void videoInputDidReloadData(TRVVideoInput*, const std::shared_ptr<TRVVideoParaCtx>&) override {
        std::lock_guard lock(mutex);
        ++reloads;
        changed.notify_all();
    }
    // Waits until at least count frames have arrived in total (not count more); answers false
    // after the timeout, 10 s by default.
    bool waitFrames(size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return frames.size() >= count; });
    }
    // Counts exact log lines; the input's lines carry a "[Camera] " prefix, so callers pass only
    // the text after it.
    size_t count(const std::string& line) {
        std::lock_guard lock(mutex);
        return static_cast<size_t>(std::count(logs.begin(), logs.end(), "[Camera] " + line));
    }
    // Works like count but waits until the line has appeared at least times times in total, so a
    // repeat is awaited with the earlier count plus one.
    bool waitLog(const std::string& line, size_t times = 1, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] {
            return static_cast<size_t>(std::count(logs.begin(), logs.end(), "[Camera] " + line)) >= times;
        });
    }
    // rfind from position 0 matches only at the start, so this counts lines that begin with the
    // prefix.
    size_t countPrefix(const std::string& prefix) {
        std::lock_guard lock(mutex);
        return static_cast<size_t>(std::count_if(logs.begin(), logs.end(), [&](const std::string& line) {
            return line.rfind("[Camera] " + prefix, 0) == 0;
        }));
    }
    size_t frameCount() {
        std::lock_guard lock(mutex);
        return frames.size();
    }
    // nullptr while no frame has arrived.
    CMSampleBufferRef lastFrame() {
        std::lock_guard lock(mutex);
        return frames.empty() ? nullptr : frames.back();
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<CMSampleBufferRef> frames;
    std::vector<std::string> logs;
    int reloads = 0;
};

// Records every running state the input reports, in order; waitState counts the occurrences of one
// state, so a second start is awaited as true twice.
class Running : public TRVVideoCaptureRunningDelegate {
public:
    void didSetCameraRunning(bool running) override {
        std::lock_guard lock(mutex);
        states.push_back(running);
        changed.notify_all();
    }
    bool waitState(bool running, size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] {
            return static_cast<size_t>(std::count(states.begin(), states.end(), running)) >= count;
        });
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<bool> states;
};

// The standard formats no taller than the given height, for a camera that cannot take the higher
// levels.
std::vector<AVCaptureDeviceFormat> formatsUpTo(int height) {
    std::vector<AVCaptureDeviceFormat> out;
    for (const auto& format : AVCaptureDevice::standardFormats())
        if (format.height <= height) out.push_back(format);
    return out;
}

// A simulated camera at the position, with its frames from lavfi using the given source (lavfi's
// default when empty) and with the given capabilities.
AVCaptureDevicePtr camera(AVCaptureDevicePosition position, std::string source = "",
                          AVCaptureDeviceCapabilities capabilities = {}) {
    return AVCaptureDevice::make(position == AVCaptureDevicePositionBack ? "test.back" : "test.front", "Test Camera",
                                 position, {"lavfi", std::move(source)}, std::move(capabilities));
}

// A back and a front simulated camera for one test, the machine's list back afterwards.
class CameraFixture : public ::testing::Test {
protected:
    void SetUp() override { useCameras(camera(AVCaptureDevicePositionBack), camera(AVCaptureDevicePositionFront)); }
    // The input goes first, then the devices and the authorization statuses are reset, so the next
    // test starts from the machine's list.
    void TearDown() override {
        input.reset();
        AVCaptureDevice::resetDevices();
        AVCaptureDeviceResetAuthorizationStatuses();
    }
    // The devices are kept so tests can compare them with the camera the input picked.
    void useCameras(AVCaptureDevicePtr back, AVCaptureDevicePtr front) {
        this->back = back;
        this->front = front;
        AVCaptureDevice::setDevices({back, front});
    }
    // A context of the quality (front camera, landscape, BGRA unless told).
    std::shared_ptr<TRVVideoParaCtx> context(int64_t quality, int64_t outputMode = TRVVideoOutputModeRGB) {
        // Landscape orientation (Right); the position stays the default context's, which is the
        // front camera.
        auto ctx = TRVVideoParaCtx::defaultVideoParaCtx();
        ctx->setVideoStreamingQuality(quality);
        ctx->setVideoCameraOrientation(TRVVideoCameraOrientationRight);
        ctx->setVideoOutputMode(outputMode);
        return ctx;
    }
    // The context is kept because tests change it afterwards and the input reacts to its setters;
    // the owner serves as all three delegates, and the running delegate is set only when creation
    // succeeds.
    bool make(std::shared_ptr<TRVVideoParaCtx> ctx) {
        this->ctx = ctx;
        input = TRVVideoCameraInput::initWithParaCtx(ctx, owner, owner, owner);
        if (input) input->setRunningDelegate(running);
        return input != nullptr;
    }
    // Frames stop reaching the input (the session runs but the camera is taken away), so a
    // test can hand it frames of its own.
    void quietCamera() { input->captureSession()->interrupt(AVCaptureSessionInterruptionReasonVideoDeviceInUseByAnotherClient); }
    // A frame as the output would deliver it.
    CMSampleBufferRef frame() {
        // A 16x16 BGRA frame with a duration and a presentation time of 1/30 s and no decode time.
        CVPixelBufferRef pixels;
        CVPixelBufferCreate(16, 16, kCVPixelFormatType_32BGRA, nullptr, &pixels);
        CMVideoFormatDescriptionRef description;
        CMVideoFormatDescriptionCreateForImageBuffer(pixels, &description);
        CMSampleTimingInfo timing{CMTimeMake(1, 30), CMTimeMake(1, 30), kCMTimeInvalid};
        CMSampleBufferRef buffer;
        CMSampleBufferCreateReadyWithImageBuffer(pixels, description, &timing, &buffer);
        return buffer;
    }
    // Hands n frames to the input and answers how many it delivered.
    size_t feed(int n) {
        const size_t before = owner->frameCount();
        // The output callback is called directly, with no output or connection, in place of the
        // session's delivery.
        for (int i = 0; i < n; ++i) input->captureOutputDidOutputSampleBuffer(nullptr, frame(), nullptr);
        // Only the frames the owner received during these calls, since the earlier count is
        // subtracted.
        return owner->frameCount() - before;
    }
    // Waits until every session-queue step queued so far has run: a frame rate above every range
    // is only logged there, behind them (no test asks for such a rate otherwise).
    void drainSessionQueue() {
        // This text must match the input's log line exactly, character for character.
        const std::string line = " the frame we set higher than the max frame rate the camera supported；we should set as 30ld";
        const size_t before = owner->count(line);
        // 1000 lies above every frame-rate range, so the input only logs it.
        input->changeFrameRate(1000);
        // Waits for one line more than before, so an earlier line with the same text does not
        // count.
        ASSERT_TRUE(owner->waitLog(line, before + 1));
    }

    AVCaptureDevicePtr back;
    AVCaptureDevicePtr front;
    std::shared_ptr<Owner> owner = std::make_shared<Owner>();
    std::shared_ptr<Running> running = std::make_shared<Running>();
    std::shared_ptr<TRVVideoParaCtx> ctx;
    std::shared_ptr<TRVVideoCameraInput> input;
};

TEST_F(CameraFixture, DeliversFramesOfThePresetAndNotifiesItsLife) {
    int inits = 0;
    std::promise<void> dealloc;
    const auto center = NSNotificationCenter::defaultCenter();
    // Counts the notification of the input's creation; the one of its release fulfils the promise.
    auto t1 = center->addObserver(VideoModuleInitNotificationName, [&](const NSNotification&) { ++inits; });
    auto t2 = center->addObserver(VideoModuleDeallocNotificationName, [&](const NSNotification&) { dealloc.set_value(); });
    ASSERT_TRUE(make(context(TRVVideoStreamingQualityNormal, TRVVideoOutputModeYUV_420F)));
    EXPECT_EQ(inits, 1);
    EXPECT_EQ(input->cameraDevice(), front);
    // Normal quality maps to the 640x480 preset.
    EXPECT_EQ(input->captureSession()->sessionPreset(), AVCaptureSessionPreset640x480);
    input->start();
    input->start();  // a second start queues nothing
    // Real frames from the simulated camera, so their size and format can be checked.
    ASSERT_TRUE(owner->waitFrames(3));
    auto pixels = CMSampleBufferGetImageBuffer(owner->lastFrame());
    EXPECT_EQ(CVPixelBufferGetWidth(pixels), 640u);
    EXPECT_EQ(CVPixelBufferGetHeight(pixels), 480u);
    // Output mode YUV_420F gives full-range bi-planar frames.
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(pixels), kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
    EXPECT_TRUE(owner->waitLog("Capture session started."));
    EXPECT_EQ(owner->count("setupCaptureSession:success"), 1u);
    // A frame being delivered holds the input until its call returns.
    input.reset();
    // The release notification arrives within 10 s of the last reference being dropped.
    EXPECT_EQ(dealloc.get_future().wait_for(10s), std::future_status::ready);
    // The observers capture this test's locals, so they are removed before it ends.
    center->removeObserver(t1);
    center->removeObserver(t2);
}

TEST_F(CameraFixture, QualityFallsBackToTheHighestLevelTheCameraTakes) {
    AVCaptureDeviceCapabilities small;
    small.formats = formatsUpTo(480);
    // The front camera offers formats at most 480 high, so the Super and High levels are refused
    // in turn and the input settles on Normal.
    useCameras(camera(AVCaptureDevicePositionBack), camera(AVCaptureDevicePositionFront, "", small));
    ASSERT_TRUE(make(context(TRVVideoStreamingQualitySuper)));
    EXPECT_EQ(owner->count("current TRVVideoCameraPositionFront not supported sessionPreset TRVVideoStreamingQualitySuper"), 1u);
    EXPECT_EQ(owner->count("current TRVVideoCameraPositionFront not supported sessionPreset TRVVideoStreamingQualityHigh"), 1u);
    EXPECT_EQ(ctx->videoStreamingQuality(), TRVVideoStreamingQualityNormal);
    EXPECT_EQ(input->preQuality(), TRVVideoStreamingQualityNormal);
    // The fallback writes the new level into the context, which is reported as at least one
    // reload.
    EXPECT_GE(owner->reloads, 1);
    // Only the camera that took the level is an input of the session.
    EXPECT_EQ(input->captureSession()->inputs().size(), 1u);
}

// A single 100x100 format fits no level, not even LOW, so the set-up fails and logs this once.
TEST_F(CameraFixture, ACameraThatTakesNoLevelFailsTheSetUp) {
    AVCaptureDeviceCapabilities odd;
    AVCaptureDeviceFormat format;
    format.width = 100;
    format.height = 100;
    format.videoSupportedFrameRateRanges = {{1, 30}};
    odd.formats = {format};
    useCameras(camera(AVCaptureDevicePositionBack), camera(AVCaptureDevicePositionFront, "", odd));
    EXPECT_FALSE(make(context(TRVVideoStreamingQualityLOW)));
    EXPECT_EQ(owner->count("Session preset unsupported."), 1u);
}

TEST_F(CameraFixture, SetUpFailsWithoutTheCameraOfThePositionOrItsInput) {
    // With only a back camera, finding the front one fails and both lines are logged once.
    AVCaptureDevice::setDevices({camera(AVCaptureDevicePositionBack)});
    EXPECT_FALSE(make(context(TRVVideoStreamingQualityNormal)));
    EXPECT_EQ(owner->count("Failed to find front capture device."), 1u);
    EXPECT_EQ(owner->count("No front camera for capture session."), 1u);

    AVCaptureDevice::setDevices({camera(AVCaptureDevicePositionBack), camera(AVCaptureDevicePositionFront)});
    // With video access denied the camera exists but its input cannot be made; the message carries
    // the camera's name.
    AVCaptureDeviceSetAuthorizationStatusForMediaType(AVMediaTypeVideo, AVAuthorizationStatusDenied);
    EXPECT_FALSE(make(context(TRVVideoStreamingQualityNormal)));
    EXPECT_EQ(owner->count("Failed to create front camera input: Cannot use Test Camera"), 1u);
}

TEST_F(CameraFixture, StopAndStartDropTheNextTwoFramesAndTimeTheFirst) {
    ASSERT_TRUE(make(context(TRVVideoStreamingQualityLOW)));
    quietCamera();
    // Frames are ignored before start.
    EXPECT_EQ(feed(1), 0u);  // not started: ignored
    input->start();
    ASSERT_TRUE(running->waitState(true, 1));
    EXPECT_EQ(feed(2), 2u);
    input->stop();
    ASSERT_TRUE(running->waitState(false, 1));
    // Stopping arms a skip of two frames.
    EXPECT_EQ(input->changeQualitySkipFrames(), 2);
    EXPECT_EQ(feed(1), 0u);  // stopped: ignored, the count stays
    input->start();
    ASSERT_TRUE(running->waitState(true, 2));
    const size_t firstLines = owner->countPrefix("Started back to the first frame video time-consuming : ");
    // After the restart two of three frames are skipped, the first delivered one logs its start-up
    // time once, and the skip count is back to 0.
    EXPECT_EQ(feed(3), 1u);
    const size_t afterLines = owner->countPrefix("Started back to the first frame video time-consuming : ");
    EXPECT_EQ(afterLines, firstLines + 1);
    EXPECT_EQ(input->changeQualitySkipFrames(), 0);
}

TEST_F(CameraFixture, AcceptedQualityChangeSkipsTwoAndRefusedOneReturnsToThePrevious) {
    ASSERT_TRUE(make(context(TRVVideoStreamingQualityHigh)));
    quietCamera();
    input->start();
    ASSERT_TRUE(running->waitState(true, 1));
    std::mutex m;
    std::vector<int64_t> heard;
    // Records each quality the input reports, under its own mutex.
    input->setVideoStreamingQualityBlock([&](int64_t q) {
        std::lock_guard lock(m);
        heard.push_back(q);
    });
    // Changing the context's quality reconfigures the camera on the session queue, which
    // drainSessionQueue waits for.
    ctx->setVideoStreamingQuality(TRVVideoStreamingQualityNormal);
    drainSessionQueue();
    // The Normal level gave the camera a 640-wide format.
    EXPECT_EQ(front->activeFormat().width, 640);
    EXPECT_EQ(input->changeQualitySkipFrames(), 2);
    // The change armed the two-frame skip, so one of three frames is delivered.
    EXPECT_EQ(feed(3), 1u);
    {
        std::lock_guard lock(m);
        EXPECT_EQ(heard, (std::vector<int64_t>{TRVVideoStreamingQualityNormal}));
        heard.clear();
    }

    // The session now refuses the preset of the Super level.
    input->captureSession()->setUnsupportedPresets({AVCaptureSessionPresetiFrame1280x720});
    ctx->setVideoStreamingQuality(TRVVideoStreamingQualitySuper);
    // Drained twice, so steps queued while the first drain ran have run as well.
    drainSessionQueue();
    drainSessionQueue();
    // The refused change returns the context to Normal and logs the levels 3 and 5.
    EXPECT_EQ(ctx->videoStreamingQuality(), TRVVideoStreamingQualityNormal);
    EXPECT_EQ(owner->count("changeCaptureVideoQuality error: 3 -> 5"), 1u);
    std::lock_guard lock(m);
    // The block hears the requested Super, then Normal twice on the way back.
    EXPECT_EQ(heard, (std::vector<int64_t>{TRVVideoStreamingQualitySuper, TRVVideoStreamingQualityNormal,
                                           TRVVideoStreamingQualityNormal}));
}

TEST_F(CameraFixture, RefusedPreviousLevelsAreNotAskedForWithoutEnd) {
    ASSERT_TRUE(make(context(TRVVideoStreamingQualityNormal)));
    std::atomic<int> heard{0};
    input->setVideoStreamingQualityBlock([&](int64_t) { heard.fetch_add(1); });
    // Both the current level's preset and the requested High one are refused, so neither the
    // change nor the return to the previous level can succeed.
    input->captureSession()->setUnsupportedPresets({AVCaptureSessionPreset640x480, AVCaptureSessionPresetiFrame960x540});
    ctx->setVideoStreamingQuality(TRVVideoStreamingQualityHigh);
    // The input gives up at level 3 (Normal) rather than retrying.
    ASSERT_TRUE(owner->waitLog("changeCaptureVideoQuality gives up at 3"));
    for (int i = 0; i < 3; ++i) drainSessionQueue();
    // After a few drains the number of reports has settled; one more drain must add none.
    const int settled = heard.load();
    drainSessionQueue();
    EXPECT_EQ(heard.load(), settled);
    // At most one report for the request and two for each of the kMaxQualityRefusals refusals.
    EXPECT_LE(settled, 1 + 2 * TRVVideoCameraInput::kMaxQualityRefusals);
    EXPECT_EQ(ctx->videoStreamingQuality(), TRVVideoStreamingQualityNormal);
}

TEST_F(CameraFixture, CameraSwitchSkipsTwoAndLeavesAStoppedCameraStopped) {
    ASSERT_TRUE(make(context(TRVVideoStreamingQualityLOW)));
    quietCamera();
    input->start();
    ASSERT_TRUE(running->waitState(true, 1));
    std::atomic<int> switched{0};
    input->setCameraPostionBlock([&] { switched.fetch_add(1); });
    ctx->setVideoCameraPosition(TRVVideoCameraPositionBack);
    // Setting the same position a second time switches nothing, so one switch is logged.
    ctx->setVideoCameraPosition(TRVVideoCameraPositionBack);  // the same position: no switch
    ASSERT_TRUE(owner->waitLog("capture switch Camera TRVVideoCameraPositionBack"));
    drainSessionQueue();
    EXPECT_EQ(input->cameraDevice(), back);
    EXPECT_EQ(input->currentCaptureDevice()->device(), back);
    EXPECT_TRUE(input->captureSession()->isRunning());
    // A running session keeps running after the switch, and the switch arms the two-frame skip.
    EXPECT_EQ(feed(3), 1u);

    input->stop();
    // A switch while stopped changes the camera but leaves the session stopped.
    ctx->setVideoCameraPosition(TRVVideoCameraPositionFront);
    drainSessionQueue();
    EXPECT_EQ(input->cameraDevice(), front);
    EXPECT_FALSE(input->captureSession()->isRunning());
    // An empty synchronous block on the main queue lets the work queued there before it finish, so
    // both switch reports are counted.
    dispatch_sync(dispatch_get_main_queue(), [] {});
    EXPECT_EQ(switched.load(), 2);
}

TEST_F(CameraFixture, SwitchToACameraThatCannotBeUsedKeepsTheCameraInUse) {
    AVCaptureDeviceCapabilities odd;
    AVCaptureDeviceFormat format;
    format.width = 100;
    format.height = 100;
    odd.formats = {format};
    // The back camera offers only a 100x100 format, which no level fits.
    useCameras(camera(AVCaptureDevicePositionBack, "", odd), camera(AVCaptureDevicePositionFront));
    ASSERT_TRUE(make(context(TRVVideoStreamingQualityLOW)));
    ctx->setVideoCameraPosition(TRVVideoCameraPositionBack);
    drainSessionQueue();
    // The failed switch leaves the front camera as the session's only input.
    EXPECT_EQ(input->cameraDevice(), front);
    ASSERT_EQ(input->captureSession()->inputs().size(), 1u);
    EXPECT_EQ(input->captureSession()->inputs().front()->device(), front);
}

// One webcam answers for the front position; a switch to the back position finds no camera,
// fails and keeps the webcam running.
TEST_F(CameraFixture, SwitchToAPositionWithoutACameraKeepsTheCameraInUse) {
    AVCaptureDevice::setDevices({camera(AVCaptureDevicePositionFront)});
    // The front camera is read back from the device list set just above.
    front = AVCaptureDevice::devices().front();
    ASSERT_TRUE(make(context(TRVVideoStreamingQualityLOW)));
    input->start();
    ASSERT_TRUE(running->waitState(true, 1));
    ctx->setVideoCameraPosition(TRVVideoCameraPositionBack);
    drainSessionQueue();
    EXPECT_EQ(owner->count("Failed to find back capture device."), 1u);
    EXPECT_EQ(owner->count("capture switch Camera failed: the previous camera stays"), 1u);
    EXPECT_EQ(input->cameraDevice(), front);
    ASSERT_EQ(input->captureSession()->inputs().size(), 1u);
    EXPECT_EQ(input->captureSession()->inputs().front()->device(), front);
    EXPECT_TRUE(input->captureSession()->isRunning());
    const size_t before = owner->frameCount();
    // Frames keep coming from the kept camera.
    EXPECT_TRUE(owner->waitFrames(before + 3));
}

TEST_F(CameraFixture, ZoomIsClampedAndSeenInThePicture) {
    // Still colour bars, so the picture before and after the zoom can be compared.
    useCameras(camera(AVCaptureDevicePositionBack), camera(AVCaptureDevicePositionFront, "smptebars"));
    ASSERT_TRUE(make(context(TRVVideoStreamingQualityNormal)));
    // Packs B, G and R of one pixel, a quarter of the way down the frame at fraction fx of its
    // width, into one number; e.g. fx 0.02 in a 640-wide frame gives x 12 (0.02 * 639 = 12.78,
    // truncated). It reads 4-byte pixels, as in the context's RGB output mode.
    const auto colourAt = [](const CMSampleBufferRef& buffer, double fx) {
        auto pixels = CMSampleBufferGetImageBuffer(buffer);
        CVPixelBufferLockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
        const auto* row = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(pixels)) +
                          CVPixelBufferGetBytesPerRow(pixels) * (CVPixelBufferGetHeight(pixels) / 4);
        const size_t x = static_cast<size_t>(fx * static_cast<double>(CVPixelBufferGetWidth(pixels) - 1));
        const uint32_t bgr = row[x * 4] | (row[x * 4 + 1] << 8) | (row[x * 4 + 2] << 16);
        CVPixelBufferUnlockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
        return bgr;
    };
    input->start();
    ASSERT_TRUE(owner->waitFrames(2));
    const auto plain = owner->lastFrame();

    const int64_t locks = front->lockCount();
    input->changeZoomScale(ctx->zoomScale());  // the current factor: no camera call, still a reload
    // The lock count is unchanged, so the camera was not configured.
    EXPECT_EQ(front->lockCount(), locks);
    const int reloads = owner->reloads;
    // Below the minimum, the factor is clamped to 1.0.
    input->changeZoomScale(0.5);
    EXPECT_EQ(front->videoZoomFactor(), 1.0);
    // Above the maximum, the factor is clamped to getMaxZoomScale.
    input->changeZoomScale(1000);
    EXPECT_EQ(front->videoZoomFactor(), input->getMaxZoomScale());
    EXPECT_GT(owner->reloads, reloads);

    input->changeZoomScale(4.0);
    EXPECT_EQ(ctx->zoomScale(), 4.0);
    const size_t seen = owner->frameCount();
    // Three more frames are awaited so the picture reflects the zoom.
    ASSERT_TRUE(owner->waitFrames(seen + 3));
    const auto zoomed = owner->lastFrame();
    // Zoom 4 shows the middle quarter: its left edge is what sat at 3/8 of the plain picture.
    EXPECT_EQ(colourAt(zoomed, 0.02), colourAt(plain, 0.375 + 0.02 / 4));
    // At the same fraction the zoomed picture differs from the plain one.
    EXPECT_NE(colourAt(zoomed, 0.02), colourAt(plain, 0.02));
}

TEST_F(CameraFixture, LensIsoBiasAndGainsKeepToTheCamerasRanges) {
    ASSERT_TRUE(make(context(TRVVideoStreamingQualityLOW)));
    const auto format = front->activeFormat();
    // 1.5 is outside the lens range, so the change is refused and logged.
    input->changeLensPosition(1.5f);
    EXPECT_EQ(owner->count("lensPosition change failed"), 1u);
    // Once focus is locked, 0.25 reaches the lens.
    input->setFocusMode(AVCaptureFocusModeLocked);
    input->changeLensPosition(0.25f);
    input->changeISO(format.maxISO);
    // One above the maximum ISO is refused and logged; the maximum itself is applied.
    input->changeISO(format.maxISO + 1);
    input->changeExposureTargetBias(static_cast<float>(input->maxExposureTargetBias()) + 1);
    input->changeExposureDuration(100.0f);
    // The gains are clamped per channel: red 0.5 rises to 1.0, green 2.0 stays, and blue 100 falls
    // to the camera's maximum.
    input->changeWhiteBalanceGains({0.5f, 2.0f, 100.0f});
    drainSessionQueue();
    EXPECT_EQ(front->lensPosition(), 0.25f);
    EXPECT_EQ(front->ISO(), format.maxISO);
    EXPECT_EQ(owner->count("ISO is beyond the scope of maximum minimum"), 1u);
    EXPECT_EQ(owner->count("exposureTargetBias is beyond the scope of maximum minimum"), 1u);
    EXPECT_EQ(owner->count("exposureDuration is beyond the scope of maximum minimum"), 1u);
    const auto gains = front->deviceWhiteBalanceGains();
    EXPECT_EQ(gains.redGain, 1.0f);
    EXPECT_EQ(gains.greenGain, 2.0f);
    EXPECT_EQ(gains.blueGain, front->maxWhiteBalanceGain());

    // Locking the camera now fails, so the exposure change is only logged.
    front->setLockFailure(NSError::make(AVFoundationErrorDomain, AVErrorUnknown, "busy"));
    input->setExposureMode(AVCaptureExposureModeLocked);
    drainSessionQueue();
    EXPECT_EQ(owner->count("Could not lock device for configuration: busy"), 1u);
    // The input still records the mode it was asked for, although the camera could not be
    // configured.
    EXPECT_EQ(input->exposureMode(), AVCaptureExposureModeLocked);
    // Locking works again for later steps and for the teardown.
    front->setLockFailure(nullptr);
}

TEST_F(CameraFixture, FlashAndTorchFollowWhatTheCameraHas) {
    AVCaptureDeviceCapabilities torchOnly;
    // A camera with a torch but no flash.
    torchOnly.hasFlash = false;
    useCameras(camera(AVCaptureDevicePositionBack), camera(AVCaptureDevicePositionFront, "", torchOnly));
    ASSERT_TRUE(make(context(TRVVideoStreamingQualityLOW)));
    // Turning the flash on lights the torch and leaves the flash mode off, without logging that
    // flash is unsupported.
    ctx->setIsFlashOn(true);
    EXPECT_EQ(front->torchMode(), AVCaptureTorchModeOn);
    EXPECT_EQ(front->flashMode(), AVCaptureFlashModeOff);
    EXPECT_EQ(owner->count("cameraDevice is not supported flashMode"), 0u);
    ctx->setIsFlashOn(false);
    EXPECT_EQ(front->torchMode(), AVCaptureTorchModeOff);
}

TEST_F(CameraFixture, MediaServicesResetRestartsAStartedSession) {
    ASSERT_TRUE(make(context(TRVVideoStreamingQualityLOW)));
    input->start();
    ASSERT_TRUE(owner->waitFrames(1));
    // A media-services reset while started restarts the session, which shows as a second running
    // state and fresh frames.
    input->captureSession()->reportRuntimeError(NSError(AVFoundationErrorDomain, AVErrorMediaServicesWereReset, "reset"));
    ASSERT_TRUE(owner->waitLog("Restarting capture session after error."));
    ASSERT_TRUE(running->waitState(true, 2));
    const size_t seen = owner->frameCount();
    EXPECT_TRUE(owner->waitFrames(seen + 3));
    EXPECT_EQ(owner->count("Capture session runtime error: reset"), 1u);

    input->stop();
    ASSERT_TRUE(running->waitState(false, 2));
    input->captureSession()->reportRuntimeError(NSError(AVFoundationErrorDomain, AVErrorMediaServicesWereReset, "reset"));
    drainSessionQueue();
    EXPECT_EQ(owner->count("Restarting capture session after error."), 1u);  // stopped: only logged
}

TEST_F(CameraFixture, FatalErrorIsRecoveredOnceUntilTheSessionStartsAgain) {
    ASSERT_TRUE(make(context(TRVVideoStreamingQualityLOW)));
    input->start();
    ASSERT_TRUE(running->waitState(true, 1));
    // An unknown error is recovered by restarting; afterwards interruption reasons are logged by
    // name, and the unknown reason 9 as "(null)".
    input->captureSession()->reportRuntimeError(NSError(AVFoundationErrorDomain, AVErrorUnknown, "gone"));
    ASSERT_TRUE(owner->waitLog("Attempting to recover from fatal capture error."));
    ASSERT_TRUE(running->waitState(true, 2));
    input->captureSession()->interrupt(AVCaptureSessionInterruptionReasonVideoDeviceNotAvailableInBackground);
    input->captureSession()->interrupt(9);
    EXPECT_TRUE(owner->waitLog("Capture session interrupted began: VideoDeviceNotAvailableInBackground"));
    EXPECT_TRUE(owner->waitLog("Capture session interrupted began: (null)"));
}

TEST_F(CameraFixture, BackgroundFollowsTheManagersStop) {
    ASSERT_TRUE(make(context(TRVVideoStreamingQualityLOW)));
    const auto center = NSNotificationCenter::defaultCenter();
    // While the manager is stopped, becoming active does not start the input.
    ctx->setIsManagerStop(true);
    center->post(UIApplicationDidBecomeActiveNotification);
    EXPECT_FALSE(input->hasStart());
    ctx->setIsManagerStop(false);
    center->post(UIApplicationDidBecomeActiveNotification);
    EXPECT_TRUE(input->hasStart());
    // Entering the background stops the input and logs this once.
    center->post(UIApplicationDidEnterBackgroundNotification);
    EXPECT_FALSE(input->hasStart());
    EXPECT_EQ(owner->count("Capture session: onEnterBackground"), 1u);
}

TEST_F(CameraFixture, SnapshotTakesTheNextFrameOrientedForThePosition) {
    ASSERT_TRUE(make(context(TRVVideoStreamingQualityLOW)));
    // Orientation Left on the front camera yields a left mirrored image.
    ctx->setVideoCameraOrientation(TRVVideoCameraOrientationLeft);
    quietCamera();
    input->start();
    ASSERT_TRUE(running->waitState(true, 1));
    std::atomic<int> first{0};
    std::promise<std::shared_ptr<UIImage>> second;
    input->snapShotWithCompletionBlock([&](const std::shared_ptr<UIImage>&) { first.fetch_add(1); });
    // A second request replaces the first, so only the latest completion receives the next frame.
    input->snapShotWithCompletionBlock([&](const std::shared_ptr<UIImage>& image) { second.set_value(image); });
    feed(2);
    auto image = second.get_future().get();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->imageOrientation(), UIImageOrientationLeftMirrored);
    // Flushes the main queue, so any late call of the first block would have been counted.
    dispatch_sync(dispatch_get_main_queue(), [] {});
    EXPECT_EQ(first.load(), 0);
}

TEST_F(CameraFixture, PreviewViewIsMadeOnceAndFollowsOrientationMirroringAndGestures) {
    ASSERT_TRUE(make(context(TRVVideoStreamingQualityLOW)));
    std::vector<double> zooms;
    input->setTRVZoomScaleValueBlock([&](double z) { zooms.push_back(z); });
    // Setting the orientation makes the preview view, which the input then keeps as its display
    // view.
    ctx->setVideoCameraOrientation(TRVVideoCameraOrientationPortrait);  // makes the view
    auto view = input->captureVideoPreview();
    EXPECT_EQ(input->displayView(), view);
    EXPECT_EQ(view->previewLayer()->connection()->videoOrientation(), AVCaptureVideoOrientationPortrait);
    // The front camera's preview is mirrored until the context turns mirroring off.
    EXPECT_TRUE(view->previewLayer()->connection()->isVideoMirrored());  // front camera
    ctx->setIsFrontPreViewMirroredOn(false);
    EXPECT_FALSE(view->previewLayer()->connection()->isVideoMirrored());
    EXPECT_EQ(view->session(), input->captureSession());

    view->setFrame(CGRectMake(0, 0, 300, 400));
    dispatch_sync(dispatch_get_main_queue(), [&] {
        view->gestureRecognizerShouldBegin(true);
        // A pinch with a touch outside the 300x400 frame (x 500) is ignored; the second pinch
        // zooms to 2.0.
        view->handlePinchGestureToZoomVideo(2.0, {CGPoint{10, 10}, CGPoint{500, 10}});  // one touch outside
        view->handlePinchGestureToZoomVideo(2.0, {CGPoint{10, 10}, CGPoint{200, 300}});
    });
    ASSERT_EQ(zooms, (std::vector<double>{2.0}));
    EXPECT_EQ(front->videoZoomFactor(), 2.0);

    std::vector<CGPoint> taps;
    view->setTRVVideoPreViewManualFocusBlock([&](CGPoint p) { taps.push_back(p); });
    dispatch_sync(dispatch_get_main_queue(), [&] {
        // The tap at 150 of the 300-wide view reports x as the fraction 0.5.
        view->tapAction(CGPoint{150, 200});
        view->tapAction(CGPoint{150, 200});  // while the frame animates: reported, not restarted
    });
    ASSERT_EQ(taps.size(), 2u);
    EXPECT_NEAR(taps[0].x, 0.5, 1e-9);
    EXPECT_TRUE(view->isFoucs());
    ASSERT_TRUE(view->foucsLayer());
    EXPECT_FALSE(view->foucsLayer()->hidden);
    EXPECT_EQ(view->foucsLayer()->frame.size.width, 120.0);  // the view is the whole screen
}

TEST_F(CameraFixture, OutputModeSwitchAndFrameRateReachTheCamera) {
    ASSERT_TRUE(make(context(TRVVideoStreamingQualityLOW)));
    ctx->setVideoOutputMode(TRVVideoOutputModeYUV_420V);
    // The frame rate is applied and logged at once; the output-mode change waits for the session
    // queue.
    ctx->setVideoFps(15);
    EXPECT_EQ(owner->count("capture setFrameRate 15"), 1u);
    drainSessionQueue();
    // 420V gives video-range bi-planar frames and turns Metal compatibility off.
    EXPECT_EQ(input->videoDataOutput()->videoSettings().pixelFormatType, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange);
    EXPECT_FALSE(input->videoDataOutput()->videoSettings().metalCompatibility);
    // 15 fps sets a minimum frame duration of 1/15 s.
    EXPECT_EQ(front->activeVideoMinFrameDuration(), CMTimeMake(1, 15));
    EXPECT_EQ(owner->count("capture switch videoOutputMode TRVVideoOutputModeYUV"), 1u);
}

// ---- capture utilities ----

TEST(TRVVideoCaptureUtil, PresetsPositionsAndOrientations) {
    // Levels 0 to 6 map to their own presets; 7 and -1 fall back to the Low preset.
    const std::pair<int64_t, AVCaptureSessionPreset> presets[] = {
        {0, AVCaptureSessionPresetLow},           {1, AVCaptureSessionPreset352x288},
        {2, AVCaptureSessionPresetMedium},        {3, AVCaptureSessionPreset640x480},
        {4, AVCaptureSessionPresetiFrame960x540}, {5, AVCaptureSessionPresetiFrame1280x720},
        {6, AVCaptureSessionPreset1920x1080},     {7, AVCaptureSessionPresetLow},
        {-1, AVCaptureSessionPresetLow}};
    for (const auto& [quality, preset] : presets)
        EXPECT_EQ(TRVVideoCaptureUtil::videoStreamingQualityConvertSessionPreset(quality), preset) << quality;
    // 0 is the back camera, 1 the front, and any other value is unspecified.
    EXPECT_EQ(TRVVideoCaptureUtil::videoCameraPostion(0), AVCaptureDevicePositionBack);
    EXPECT_EQ(TRVVideoCaptureUtil::videoCameraPostion(1), AVCaptureDevicePositionFront);
    EXPECT_EQ(TRVVideoCaptureUtil::videoCameraPostion(5), AVCaptureDevicePositionUnspecified);
    // Orientations 0 to 3 map to 1 to 4; 9 falls back to 1.
    const std::pair<int64_t, int64_t> orientations[] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {9, 1}};
    for (const auto& [in, out] : orientations) EXPECT_EQ(TRVVideoCaptureUtil::orientationForConnection(in), out);
}

TEST(TRVVideoCaptureUtil, SnapshotOrientationTable) {
    struct Case {
        int64_t orientation, position;
        UIImageOrientation expected;
    };
    // Position 0 gives the plain orientation and every other position listed (1, and also 7) the
    // mirrored one; orientations 1, 2 and 3 give Down, Right and Left, and 0 and 9 give Up.
    const Case cases[] = {{1, 0, UIImageOrientationDown},        {1, 1, UIImageOrientationDownMirrored},
                          {2, 0, UIImageOrientationRight},       {2, 1, UIImageOrientationRightMirrored},
                          {3, 0, UIImageOrientationLeft},        {3, 7, UIImageOrientationLeftMirrored},
                          {0, 0, UIImageOrientationUp},          {9, 1, UIImageOrientationUpMirrored}};
    for (const auto& c : cases) EXPECT_EQ(TRVVideoCaptureUtil::imageOrientation(c.orientation, c.position), c.expected);
}

TEST(TRVVideoCaptureUtil, FrameRateIsAppliedWithinTheActiveFormatsRanges) {
    struct Case {
        std::vector<AVFrameRateRange> ranges;
        uint32_t fps;
        std::optional<int32_t> applied;
        std::string log;
    };
    // 30 lies in a range and is applied; 60, above every maximum, and 0, below the minimum of 3,
    // are refused with one log line each.
    const Case cases[] = {
        {{{1, 30}, {1, 60}}, 30, 30, ""},
        {{{1, 30}}, 60, std::nullopt,
         " the frame we set higher than the max frame rate the camera supported；we should set as 30ld"},
        {{{3, 30}}, 0, std::nullopt,
         " the frame we set lower than the min frame rate the camera supported；we should set as 3ld"},
    };
    for (const auto& c : cases) {
        AVCaptureDeviceCapabilities capabilities;
        AVCaptureDeviceFormat format;
        format.width = 640;
        format.height = 480;
        format.videoSupportedFrameRateRanges = c.ranges;
        capabilities.formats = {format};
        auto device = camera(AVCaptureDevicePositionBack, "", capabilities);
        std::vector<std::string> logs;
        auto util = TRVVideoCaptureUtil::shareInstance();
        util->setLogOutToConsole([&](const std::string& text) { logs.push_back(text); });
        NSErrorPtr error;
        device->lockForConfiguration(&error);
        // The duration starts at 1/7 s, so a refused rate shows as an unchanged duration.
        device->setActiveVideoMinFrameDuration(CMTimeMake(1, 7));
        device->unlockForConfiguration();
        util->videoDeviceSetFps(device, c.fps);
        if (c.applied) {
            // An applied rate sets both the minimum and the maximum duration to 1/fps.
            EXPECT_EQ(device->activeVideoMinFrameDuration(), CMTimeMake(1, *c.applied));
            EXPECT_EQ(device->activeVideoMaxFrameDuration(), CMTimeMake(1, *c.applied));
            EXPECT_TRUE(logs.empty());
        } else {
            EXPECT_EQ(device->activeVideoMinFrameDuration(), CMTimeMake(1, 7));
            EXPECT_EQ(logs, (std::vector<std::string>{c.log}));
        }
        // The shared instance is destroyed, so each case starts with a fresh log sink.
        TRVVideoCaptureUtil::destoryInstance();
    }
}

TEST(TRVVideoCaptureUtil, StartQueueDependsOnModelAndSystem) {
    const auto device = UIDevice::currentDevice();
    const std::string model = device->model();
    const std::string version = device->systemVersion();
    struct Case {
        const char* model;
        const char* version;
        bool available;
    };
    // For iPhone7,1 only 10.3.3 is excluded, not its neighbours; for iPhone7,2, 8.4 and 8.4.1 are
    // excluded; another model on 8.4 is not.
    const Case cases[] = {{"iPhone7,1", "10.3.3", false}, {"iPhone7,1", "10.3.2", true}, {"iPhone7,1", "10.3.4", true},
                          {"iPhone7,2", "8.4", false},    {"iPhone7,2", "8.4.1", false}, {"iPhone9,1", "8.4", true}};
    for (const auto& c : cases) {
        device->setModel(c.model);
        device->setSystemVersion(c.version);
        EXPECT_EQ(TRVVideoCaptureUtil::captureSessionQueueIsAvailable(), c.available) << c.model << " " << c.version;
    }
    // The machine's model and version are restored for later tests.
    device->setModel(model);
    device->setSystemVersion(version);
}

TEST(TRVVideoSwitchClassify, LogOfTheDefaultContext) {
    const auto ctx = TRVVideoParaCtx::defaultVideoParaCtx();
    // The text must match byte for byte, uneven spacing included.
    EXPECT_EQ(TRVVideoSwitchClassify::shareInstance()->LogOutToConsole(*ctx),
              "采集视频参数:===>{\n"
              " videoFps = 30 ,\n"
              "   videoStreamingQuality = TRVVideoStreamingQualityHigh ,\n"
              "   videoCameraPosition = TRVVideoCameraPositionFront ,\n"
              "   videoCameraOrientation = TRVVideoCameraOrientationPortrait ,\n"
              "   videoOutputMode = TRVVideoOutputModeRGB ,\n"
              "   videoCaptureMode = TRVVideoCaptureModeDataOutput , \n"
              "   isFlashOn = 1 ,\n"
              "  isZoomGestureOn = 1 ,\n"
              "   zoomScale = 1.000000 , \n"
              "   isFrontPreViewMirroredOn = 1 ,\n"
              "   isFrontCodeMirroredOn = 0 , \n"
              "   isSupportedAutoFocus = 1 ,\n"
              "   isSupportedManualFocus = 1 , \n"
              "}<===");
    const auto classify = TRVVideoSwitchClassify::shareInstance();
    // Single raw values map to the names used in the context log; position 2, for instance, is
    // logged as the back camera.
    EXPECT_EQ(classify->Log_cameraPosition(2), "TRVVideoCameraPositionBack");
    EXPECT_EQ(classify->Log_videoStreamingQuality(9), "TRVVideoStreamingQualitySuperLOW");
    EXPECT_EQ(classify->Log_interfaceOrientation(4), "TRVVideoCameraOrientationPortrait");
    EXPECT_EQ(classify->Log_videoOutputMode(3), "TRVVideoOutputModeRGB");
    EXPECT_EQ(classify->Log_videoCaptureMode(3), "TRVVideoCaptureModeDataOutput");
}

TEST(TRVVideoParaCtx, RepairedRectIsClippedToTheScreenAndCutToMultiplesOf16) {
    const auto screen = UIScreen::mainScreen();
    const CGRect saved = screen->bounds();
    // A known 375x667 screen, restored at the end.
    screen->setBounds(CGRectMake(0, 0, 375, 667));
    // Each rect is clipped to the screen, its origin truncated to whole points, and its width and
    // height cut down to multiples of 16; e.g. 333x250 becomes 320x240, and 300,600 with 200x200
    // keeps 75x67 on screen, cut to 64x64. A width under 16 becomes 0 while the height is kept,
    // and a rect that starts at or beyond an edge becomes CGRectZero.
    const std::pair<CGRect, CGRect> cases[] = {
        {CGRectMake(10, 20, 333, 250), CGRectMake(10, 20, 320, 240)},
        {CGRectMake(10.7, 20.9, 100, 100), CGRectMake(10, 20, 96, 96)},     // origin truncated, size cut
        {CGRectMake(300, 600, 200, 200), CGRectMake(300, 600, 64, 64)},     // clipped at the right and bottom
        {CGRectMake(-40, -8, 100, 60), CGRectMake(0, 0, 48, 48)},           // clipped at the left and top
        {CGRectMake(375, 0, 10, 10), CGRectZero},                           // starts at the right edge
        {CGRectMake(0, 667, 10, 10), CGRectZero},                           // starts at the bottom edge
        {CGRectMake(-100, 0, 50, 50), CGRectZero},                          // misses the screen
        {CGRectMake(0, 0, 15, 400), CGRectMake(0, 0, 0, 400)},              // narrower than 16
    };
    for (const auto& [in, out] : cases) {
        const CGRect got = TRVVideoParaCtx::repairedRectWithRect(in);
        EXPECT_EQ(got, out) << in.origin.x << "," << in.origin.y << " " << in.size.width << "x" << in.size.height
                            << " -> " << got.origin.x << "," << got.origin.y << " " << got.size.width << "x"
                            << got.size.height;
    }
    screen->setBounds(saved);
}

} // namespace

namespace {

TEST(TRVVideoModuleUtil, RgbRenderAvailabilityAndImagesOfPixelBuffers) {
    const auto device = UIDevice::currentDevice();
    const std::string model = device->model();
    const std::string version = device->systemVersion();
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"iPhone7,2", "8.4", false}, {"iPhone7,2", "8.4.2", false}, {"iPhone7,2", "8.3", true}, {"iPhone7,1", "8.4", true}};
    for (const auto& [m, v, available] : cases) {
        device->setModel(m);
        device->setSystemVersion(v);
        EXPECT_EQ(TRVVideoModuleUtil::processRGBRenderIsAvailable(), available) << m << " " << v;
    }
    device->setModel(model);
    device->setSystemVersion(version);

    // A BGRA buffer of one colour becomes an RGB image of that colour.
    CVPixelBufferRef pixels;
    // An 8x4 BGRA buffer, filled with B 30, G 120, R 210.
    ASSERT_EQ(CVPixelBufferCreate(8, 4, kCVPixelFormatType_32BGRA, nullptr, &pixels), kCVReturnSuccess);
    CVPixelBufferLockBaseAddress(pixels, 0);
    auto* base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(pixels));
    for (size_t y = 0; y < 4; ++y)
        for (size_t x = 0; x < 8; ++x) {
            // Rows are addressed through the buffer's bytes per row, which can exceed 8 * 4.
            uint8_t* p = base + y * CVPixelBufferGetBytesPerRow(pixels) + x * 4;
            p[0] = 30;   // B
            p[1] = 120;  // G
            p[2] = 210;  // R
            p[3] = 255;
        }
    CVPixelBufferUnlockBaseAddress(pixels, 0);
    const auto image = TRVVideoModuleUtil::imageFromPixelBuffer(pixels);
    ASSERT_TRUE(image);
    ASSERT_TRUE(image->CGImage());
    // The image's pixels begin with R, G, B: the BGRA bytes reordered.
    const auto& rgba = image->CGImage()->pixels();
    EXPECT_EQ(rgba[0], 210);
    EXPECT_EQ(rgba[1], 120);
    EXPECT_EQ(rgba[2], 30);
}

} // namespace
