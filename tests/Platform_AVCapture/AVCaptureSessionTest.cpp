// The capture stand-in against the simulated camera (lavfi's test source), through the same
// capture path a V4L2 camera takes.

#include "Platform/AVFoundation/AVCaptureSession.h"
#include "Platform/AVFoundation/AVCaptureVideoPreviewLayer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Backed by lavfi's test source rather than a V4L2 node. `capabilities` narrows the formats it
// offers, as the presets test shows.
AVCaptureDevicePtr simulatedCamera(AVCaptureDevicePosition position = AVCaptureDevicePositionBack,
                                   AVCaptureDeviceCapabilities capabilities = {}) {
    return AVCaptureDevice::make("test.camera", "Test Camera", position, {"lavfi", ""}, std::move(capabilities));
}

// Records what the data output delivers and drops. The test thread waits on `changed` for the
// delegate calls, which arrive on the queue given to setSampleBufferDelegate.
class FrameSink : public AVCaptureVideoDataOutputSampleBufferDelegate {
public:
    void captureOutputDidOutputSampleBuffer(AVCaptureVideoDataOutput*, const CMSampleBufferRef& buffer,
                                            AVCaptureConnection*) override {
        // The hold runs before the lock is taken, so a busy delegate never blocks the test thread
        // in waitFrames or last.
        if (hold) hold();
        std::lock_guard lock(mutex);
        frames.push_back(buffer);
        changed.notify_all();
    }
    void captureOutputDidDropSampleBuffer(AVCaptureVideoDataOutput*, const CMSampleBufferRef& buffer,
                                          AVCaptureConnection*) override {
        std::lock_guard lock(mutex);
        // Only drops that carry a reason attachment are recorded; the late-frames test reads
        // these.
        auto reason = CMGetAttachment(buffer, kCMSampleBufferAttachmentKey_DroppedFrameReason, nullptr);
        if (reason) dropReasons.push_back(std::get<std::string>(*reason));
        changed.notify_all();
    }
    // Returns false if fewer than `count` pictures have arrived when the timeout runs out. The
    // predicate also covers spurious wakeups.
    bool waitFrames(size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return frames.size() >= count; });
    }
    // Null when no picture has arrived yet.
    CMSampleBufferRef last() {
        std::lock_guard lock(mutex);
        return frames.empty() ? nullptr : frames.back();
    }
    void clear() {
        std::lock_guard lock(mutex);
        frames.clear();
    }
    std::function<void()> hold;  // keeps the delegate busy with each picture
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<CMSampleBufferRef> frames;
    std::vector<std::string> dropReasons;
};

// Builds one session with the camera as input and the sink as delegate. The calls sit inside one
// begin/commit pair, so the preset, input and output take effect together at the commit.
struct Rig {
    explicit Rig(AVCaptureDevicePtr camera = simulatedCamera(),
                 const AVCaptureSessionPreset& preset = AVCaptureSessionPreset640x480)
        : device(std::move(camera)) {
        session->beginConfiguration();
        session->setSessionPreset(preset);
        input = AVCaptureDeviceInput::deviceInputWithDevice(device, nullptr);
        session->addInput(input);
        output->setSampleBufferDelegate(sink, queue);
        session->addOutput(output);
        session->commitConfiguration();
    }
    // Stopping the session here ends capture before the queue, sink, output and session members
    // are destroyed.
    ~Rig() { session->stopRunning(); }
    AVCaptureDevicePtr device;
    AVCaptureSessionPtr session = std::make_shared<AVCaptureSession>();
    AVCaptureDeviceInputPtr input;
    AVCaptureVideoDataOutputPtr output = std::make_shared<AVCaptureVideoDataOutput>();
    std::shared_ptr<FrameSink> sink = std::make_shared<FrameSink>();
    dispatch_queue_t queue = dispatch_queue_create("test.capture.frames");
};

// Width and height of the picture inside a delivered sample.
std::pair<size_t, size_t> sizeOf(const CMSampleBufferRef& buffer) {
    auto image = CMSampleBufferGetImageBuffer(buffer);
    return {CVPixelBufferGetWidth(image), CVPixelBufferGetHeight(image)};
}

// Collects the names of the five session notifications in the order they are posted, along with
// the error code and interruption reason they carry.
class Notes {
public:
    explicit Notes(const AVCaptureSessionPtr& session) {
        for (const char* name : {AVCaptureSessionRuntimeErrorNotification, AVCaptureSessionDidStartRunningNotification,
                                 AVCaptureSessionDidStopRunningNotification, AVCaptureSessionWasInterruptedNotification,
                                 AVCaptureSessionInterruptionEndedNotification}) {
            // Each observer is registered with this session as the object. The tokens are kept so
            // the destructor can remove them, since the callbacks capture `this` and must not
            // outlive the Notes.
            tokens.push_back(NSNotificationCenter::defaultCenter()->addObserver(
                name, session.get(), nullptr, [this](const NSNotification& note) {
                    std::lock_guard lock(mutex);
                    names.push_back(note.name);
                    // The last error or reason posted wins; both stay 0 until one arrives.
                    if (auto error = note.userInfoValue<NSError>(AVCaptureSessionErrorKey)) errorCode = error->code;
                    if (auto reason = note.userInfoValue<int64_t>(AVCaptureSessionInterruptionReasonKey)) this->reason = *reason;
                }));
        }
    }
    ~Notes() {
        for (auto& token : tokens) NSNotificationCenter::defaultCenter()->removeObserver(token);
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return names;
    }
    std::mutex mutex;
    std::vector<std::string> names;
    long errorCode = 0;
    int64_t reason = 0;
    std::vector<NSNotificationObserverToken> tokens;
};

// Each case checks size, format and advancing timestamps. Portrait orientations swap the delivered
// shape: 352x288 at Portrait comes out 288x352, and Medium at PortraitUpsideDown comes out 360
// wide by 480 high.
TEST(AVCaptureSession, DeliversPicturesOfThePresetInTheOutputFormatAndOrientation) {
    struct Case {
        AVCaptureSessionPreset preset;
        OSType format;
        int64_t orientation;
        size_t width, height;
    };
    const Case cases[] = {
        {AVCaptureSessionPreset640x480, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
         AVCaptureVideoOrientationLandscapeRight, 640, 480},
        {AVCaptureSessionPreset352x288, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
         AVCaptureVideoOrientationPortrait, 288, 352},
        {AVCaptureSessionPresetMedium, kCVPixelFormatType_32BGRA, AVCaptureVideoOrientationPortraitUpsideDown, 360, 480},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preset);
        Rig rig(simulatedCamera(), c.preset);
        rig.output->setVideoSettings({c.format, true});
        rig.output->connection()->setVideoOrientation(c.orientation);
        rig.session->startRunning();
        // Waiting for a third picture gives a last picture well after the first, so their
        // timestamps can be compared.
        ASSERT_TRUE(rig.sink->waitFrames(3));
        const auto frame = rig.sink->last();
        EXPECT_EQ(sizeOf(frame), std::make_pair(c.width, c.height));
        EXPECT_EQ(CVPixelBufferGetPixelFormatType(CMSampleBufferGetImageBuffer(frame)), c.format);
        const CMTime first = CMSampleBufferGetPresentationTimeStamp(rig.sink->frames.front());
        EXPECT_GT(CMTimeCompare(CMSampleBufferGetPresentationTimeStamp(frame), first), 0);
    }
}

// The requested bi-planar format is not among the available ones, so pictures come in BGRA, the
// only format offered.
TEST(AVCaptureSession, OutputFallsBackToAnAvailableFormat) {
    Rig rig;
    rig.output->setAvailableVideoCVPixelFormatTypes({kCVPixelFormatType_32BGRA});
    rig.output->setVideoSettings({kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, false});
    rig.session->startRunning();
    ASSERT_TRUE(rig.sink->waitFrames(1));
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(CMSampleBufferGetImageBuffer(rig.sink->last())), kCVPixelFormatType_32BGRA);
}

// The camera keeps only the standard formats at most 480 high.
TEST(AVCaptureSession, PresetsAndInputsFollowTheCamerasFormats) {
    AVCaptureDeviceCapabilities small;
    for (const auto& format : AVCaptureDevice::standardFormats())
        if (format.height <= 480) small.formats.push_back(format);
    auto camera = simulatedCamera(AVCaptureDevicePositionBack, small);
    auto session = std::make_shared<AVCaptureSession>();
    // A 1920x1080 preset has no matching format on this camera, so the input is refused until the
    // preset fits.
    session->setSessionPreset(AVCaptureSessionPreset1920x1080);
    auto input = AVCaptureDeviceInput::deviceInputWithDevice(camera, nullptr);
    EXPECT_FALSE(session->canAddInput(input));
    session->setSessionPreset(AVCaptureSessionPreset640x480);
    ASSERT_TRUE(session->canAddInput(input));
    session->addInput(input);
    // Once the input is in, presets are checked against its formats, and an unknown preset name is
    // refused.
    EXPECT_FALSE(session->canSetSessionPreset(AVCaptureSessionPreset1920x1080));
    EXPECT_FALSE(session->canSetSessionPreset("NoSuchPreset"));
    EXPECT_TRUE(session->canSetSessionPreset(AVCaptureSessionPreset352x288));
    // One camera at a time.
    EXPECT_FALSE(session->canAddInput(AVCaptureDeviceInput::deviceInputWithDevice(simulatedCamera(), nullptr)));
    // A preset marked unsupported is refused even though the camera has a format for it.
    session->setUnsupportedPresets({AVCaptureSessionPreset352x288});
    EXPECT_FALSE(session->canSetSessionPreset(AVCaptureSessionPreset352x288));
}

// Only the outermost commit applies. The inner commit leaves the rig's 640x480 format in place.
TEST(AVCaptureSession, NestedConfigurationTakesEffectAtTheOutermostCommit) {
    Rig rig;
    rig.session->beginConfiguration();
    rig.session->beginConfiguration();
    rig.session->setSessionPreset(AVCaptureSessionPreset1920x1080);
    rig.session->commitConfiguration();
    EXPECT_EQ(rig.device->activeFormat().width, 640);
    rig.session->commitConfiguration();
    EXPECT_EQ(rig.device->activeFormat().width, 1920);
}

// A rate set on the camera inside the configuration block that adds it outlives the commit that
// selects the preset's format (the camera then runs at that rate, not the format's default); a
// later preset change starts again from the default.
TEST(AVCaptureSession, FrameRateSetWhileConfiguringOutlivesTheCommit) {
    // The rate is set between addInput and commit, under the camera's own lock. The commit
    // switches to the 1920x1080 format yet keeps 20 frames per second, while the later preset
    // change brings back 30.
    auto camera = simulatedCamera();
    auto session = std::make_shared<AVCaptureSession>();
    session->beginConfiguration();
    session->setSessionPreset(AVCaptureSessionPreset1920x1080);
    session->addInput(AVCaptureDeviceInput::deviceInputWithDevice(camera, nullptr));
    ASSERT_TRUE(camera->lockForConfiguration(nullptr));
    EXPECT_TRUE(camera->setActiveVideoMinFrameDuration(CMTimeMake(1, 20)));
    EXPECT_TRUE(camera->setActiveVideoMaxFrameDuration(CMTimeMake(1, 20)));
    camera->unlockForConfiguration();
    session->commitConfiguration();
    EXPECT_EQ(camera->activeFormat().width, 1920);
    EXPECT_NEAR(camera->activeFrameRate(), 20.0, 0.01);
    session->setSessionPreset(AVCaptureSessionPreset640x480);
    EXPECT_EQ(camera->activeFormat().width, 640);
    EXPECT_NEAR(camera->activeFrameRate(), 30.0, 0.01);
}

// A runtime error stops a running session. The stop notification comes before the error one, and a
// fresh startRunning resumes delivery.
TEST(AVCaptureSession, RuntimeErrorStopsTheSessionAndAStartRecovers) {
    Rig rig;
    Notes notes(rig.session);
    rig.session->startRunning();
    ASSERT_TRUE(rig.sink->waitFrames(1));
    rig.session->reportRuntimeError(NSError(AVFoundationErrorDomain, AVErrorMediaServicesWereReset));
    EXPECT_FALSE(rig.session->isRunning());
    EXPECT_EQ(notes.all(), (std::vector<std::string>{AVCaptureSessionDidStartRunningNotification,
                                                     AVCaptureSessionDidStopRunningNotification,
                                                     AVCaptureSessionRuntimeErrorNotification}));
    EXPECT_EQ(notes.errorCode, AVErrorMediaServicesWereReset);
    // Counting from the frames already received shows that new pictures arrive after the restart.
    const size_t before = rig.sink->frames.size();
    rig.session->startRunning();
    EXPECT_TRUE(rig.sink->waitFrames(before + 2));
}

// The session is interrupted before it starts, and the notification's user info carries the
// reason. Pictures are awaited only after the interruption ends, and the ended notification is the
// last one posted.
TEST(AVCaptureSession, InterruptionPausesPicturesAndCarriesItsReason) {
    Rig rig;
    Notes notes(rig.session);
    rig.session->interrupt(AVCaptureSessionInterruptionReasonVideoDeviceInUseByAnotherClient);
    EXPECT_TRUE(rig.session->isInterrupted());
    EXPECT_EQ(notes.reason, AVCaptureSessionInterruptionReasonVideoDeviceInUseByAnotherClient);
    rig.session->startRunning();
    rig.session->endInterruption();
    EXPECT_TRUE(rig.sink->waitFrames(1));
    EXPECT_EQ(notes.all().back(), AVCaptureSessionInterruptionEndedNotification);
}

// The hold keeps the delegate on each picture until the session has delivered three more. Pictures
// pile up behind it and are dropped as late.
TEST(AVCaptureSession, LateFramesAreDiscardedAndReported) {
    Rig rig;
    // Busy with each picture until the camera made three more: those come late however fast the
    // machine runs the camera (a fixed hold proves nothing when a loaded machine slows the camera).
    rig.sink->hold = [session = std::weak_ptr<AVCaptureSession>(rig.session)] {
        const auto running = session.lock();
        if (!running) return;
        const int64_t target = running->deliveredFrames() + 3;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // The loop also ends when the session stops or after 10 s, so a picture still in the
        // delegate when stopRunning is called does not keep the queue busy.
        while (running->isRunning() && running->deliveredFrames() < target &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
    };
    rig.session->startRunning();
    ASSERT_TRUE(rig.sink->waitFrames(3));
    rig.session->stopRunning();
    // Running an empty block synchronously on the delegate queue waits for every delegate call
    // already queued, so the reads below see the final lists.
    dispatch_sync(rig.queue, [] {});
    std::lock_guard lock(rig.sink->mutex);
    ASSERT_FALSE(rig.sink->dropReasons.empty());
    EXPECT_EQ(rig.sink->dropReasons.front(), kCMSampleBufferDroppedFrameReason_FrameWasLate);
    // Frames delivered are far fewer than the camera made.
    EXPECT_LT(rig.sink->frames.size() * 2, static_cast<size_t>(rig.session->deliveredFrames()) + 2);
}

// Every control fails without the lock. Under the lock, out-of-range values are refused: zoom
// below 1, lens position above 1, ISO 5000 and a white balance gain below 1. ISO 1600 and lens
// position 1.0 pass, and accepted values remain after unlocking.
TEST(AVCaptureDevice, ControlsNeedTheLockAndAFailedLockReportsItsError) {
    auto camera = simulatedCamera();
    EXPECT_FALSE(camera->setVideoZoomFactor(2.0));
    NSErrorPtr error;
    ASSERT_TRUE(camera->lockForConfiguration(&error));
    EXPECT_TRUE(camera->setVideoZoomFactor(2.0));
    EXPECT_FALSE(camera->setVideoZoomFactor(0.5));
    EXPECT_FALSE(camera->setFocusModeLockedWithLensPosition(1.5f));
    EXPECT_TRUE(camera->setFocusModeLockedWithLensPosition(1.0f));
    EXPECT_FALSE(camera->setExposureModeCustomWithDuration(AVCaptureExposureDurationCurrent, 5000));
    EXPECT_TRUE(camera->setExposureModeCustomWithDuration(AVCaptureExposureDurationCurrent, 1600));
    EXPECT_FALSE(camera->setWhiteBalanceModeLockedWithDeviceWhiteBalanceGains({0.5f, 1, 1}));
    camera->unlockForConfiguration();
    EXPECT_EQ(camera->videoZoomFactor(), 2.0);
    EXPECT_EQ(camera->ISO(), 1600);

    // A lock failure set here makes the next lock fail and hand back that error through the out
    // parameter.
    camera->setLockFailure(NSError::make(AVFoundationErrorDomain, AVErrorUnknown, "busy"));
    EXPECT_FALSE(camera->lockForConfiguration(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription(), "busy");
}

TEST(AVCaptureDevice, DeviceListHasABackAndAFrontCamera) {
    // Resetting first keeps the list independent of earlier tests.
    AVCaptureDevice::resetDevices();
    auto back = AVCaptureDevice::defaultDeviceWithDeviceType(AVCaptureDeviceTypeBuiltInWideAngleCamera, AVMediaTypeVideo,
                                                             AVCaptureDevicePositionBack);
    ASSERT_TRUE(back);
    // A front camera is expected too only when the back one is simulated; asking for the duo type
    // at the back finds nothing.
    if (back->source().format == "lavfi") {
        EXPECT_TRUE(AVCaptureDevice::defaultDeviceWithDeviceType(AVCaptureDeviceTypeBuiltInWideAngleCamera,
                                                                 AVMediaTypeVideo, AVCaptureDevicePositionFront));
    }
    EXPECT_FALSE(AVCaptureDevice::defaultDeviceWithDeviceType(AVCaptureDeviceTypeBuiltInDuoCamera, AVMediaTypeVideo,
                                                              AVCaptureDevicePositionBack));
}

// Real V4L2 nodes get positions by count and by the choice, which matches either a node path or a
// camera name. One camera is front; two are front then back. With three, the camera chosen for
// neither position is unspecified. A choice that names no listed camera is ignored, and with no
// cameras two simulated ones come back, back then front.
TEST(AVCaptureDevice, CameraListGivesPositionsByCountAndChoice) {
    using P = AVCaptureDevicePosition;
    const P F = AVCaptureDevicePositionFront, B = AVCaptureDevicePositionBack, U = AVCaptureDevicePositionUnspecified;
    const AVCaptureCameraNode v0{"/dev/video0", "Integrated Camera"}, v1{"/dev/video1", "USB Camera"},
        v2{"/dev/video2", "Desk Camera"};
    struct Case {
        std::vector<AVCaptureCameraNode> cameras;
        AVCaptureCameraChoice choice;
        std::vector<P> positions;
    };
    const Case cases[] = {
        {{}, {}, {B, F}},
        {{v0}, {}, {F}},
        {{v0}, {"/dev/video9", "/dev/video0"}, {F}},
        {{v0, v1}, {}, {F, B}},
        {{v0, v1}, {"/dev/video1", ""}, {B, F}},
        {{v0, v1}, {"", "/dev/video0"}, {F, B}},  // the back choice names the front camera
        {{v0, v1, v2}, {"Desk Camera", ""}, {B, U, F}},
        {{v0, v1, v2}, {"/dev/video1", "Desk Camera"}, {U, F, B}},
    };
    for (const auto& c : cases) {
        const auto devices = AVCaptureDevice::devicesForCameras(c.cameras, c.choice);
        std::vector<P> positions;
        for (const auto& device : devices) positions.push_back(device->position());
        EXPECT_EQ(positions, c.positions) << c.cameras.size() << " cameras, front choice '" << c.choice.front << "'";
        // Devices line up with the cameras given: each is on the v4l2 source, with the node as its
        // URL and the camera's name.
        for (size_t i = 0; i < c.cameras.size() && i < devices.size(); ++i) {
            EXPECT_EQ(devices[i]->source().format, "v4l2");
            EXPECT_EQ(devices[i]->source().url, c.cameras[i].node);
            EXPECT_EQ(devices[i]->localizedName(), c.cameras[i].name);
        }
    }
    // The list answers the front position with the one webcam.
    AVCaptureDevice::setDevices(AVCaptureDevice::devicesForCameras({v1}, {}));
    const auto front = AVCaptureDevice::defaultDeviceWithDeviceType(AVCaptureDeviceTypeBuiltInWideAngleCamera,
                                                                    AVMediaTypeVideo, AVCaptureDevicePositionFront);
    ASSERT_TRUE(front);
    EXPECT_EQ(front->uniqueID(), "/dev/video1");
    EXPECT_FALSE(AVCaptureDevice::defaultDeviceWithDeviceType(AVCaptureDeviceTypeBuiltInWideAngleCamera,
                                                              AVMediaTypeVideo, AVCaptureDevicePositionBack));
    // Puts the default list back so later tests see it.
    AVCaptureDevice::resetDevices();
}

// The cameras give upright pictures: a white block over the top-left quarter of the source stays
// in the top-left at every orientation; a portrait connection gets the picture's middle.
TEST(AVCaptureSession, PicturesStayUprightAtEveryOrientation) {
    const auto marker =
        AVCaptureDevice::make("marker", "Marker", AVCaptureDevicePositionFront,
                              {"lavfi", "color=c=black,drawbox=x=0:y=0:w=iw/2:h=ih/2:c=white:t=fill"});
    for (const int64_t orientation : {AVCaptureVideoOrientationPortrait, AVCaptureVideoOrientationPortraitUpsideDown,
                                      AVCaptureVideoOrientationLandscapeRight, AVCaptureVideoOrientationLandscapeLeft}) {
        SCOPED_TRACE(orientation);
        Rig rig(marker);
        rig.output->setVideoSettings({kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, true});
        rig.output->connection()->setVideoOrientation(orientation);
        rig.session->startRunning();
        ASSERT_TRUE(rig.sink->waitFrames(2));
        const auto image = CMSampleBufferGetImageBuffer(rig.sink->last());
        const size_t width = CVPixelBufferGetWidth(image), height = CVPixelBufferGetHeight(image);
        // Portrait orientations must deliver a picture taller than it is wide; landscape ones must
        // deliver a wider one.
        EXPECT_EQ(width < height, orientation == AVCaptureVideoOrientationPortrait ||
                                      orientation == AVCaptureVideoOrientationPortraitUpsideDown);
        CVPixelBufferLockBaseAddress(image, kCVPixelBufferLock_ReadOnly);
        // Samples luma at a fraction of the picture's width and height: 0.2 on both axes lies
        // inside the white quarter, and any 0.8 lies in the black part.
        const auto luma = [&](double fx, double fy) {
            const auto* plane = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(image, 0));
            return plane[static_cast<size_t>(fy * height) * CVPixelBufferGetBytesPerRowOfPlane(image, 0) +
                         static_cast<size_t>(fx * width)];
        };
        EXPECT_GT(luma(0.2, 0.2), 200);
        EXPECT_LT(luma(0.8, 0.2), 40);
        EXPECT_LT(luma(0.2, 0.8), 40);
        EXPECT_LT(luma(0.8, 0.8), 40);
        CVPixelBufferUnlockBaseAddress(image, kCVPixelBufferLock_ReadOnly);
    }
}

// Denied authorisation makes input creation fail with the not-authorised code. Resetting the
// statuses afterwards lets the next creation succeed and leaves later tests unaffected.
TEST(AVCaptureDeviceInput, RefusedWithoutAuthorisation) {
    AVCaptureDeviceSetAuthorizationStatusForMediaType(AVMediaTypeVideo, AVAuthorizationStatusDenied);
    NSErrorPtr error;
    EXPECT_FALSE(AVCaptureDeviceInput::deviceInputWithDevice(simulatedCamera(), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, AVErrorApplicationIsNotAuthorizedToUseDevice);
    AVCaptureDeviceResetAuthorizationStatuses();
    EXPECT_TRUE(AVCaptureDeviceInput::deviceInputWithDevice(simulatedCamera(), nullptr));
}

// The layer shows the camera's upright picture as the data output delivers it: a portrait
// connection shows its centred portrait part (a 640x480 camera: the middle 0.5625 of its width,
// from 0.21875 to 0.78125), never a turned picture; landscape shows all of it.
TEST(AVCaptureVideoPreviewLayer, PointsOfInterestFollowTheUprightPictureMirroringAndGravity) {
    // The layer is 300x400, a 3:4 shape.
    auto layer = std::make_shared<AVCaptureVideoPreviewLayer>();
    Rig rig;  // 640x480 camera
    layer->setSession(rig.session);
    layer->setBounds(CGRectMake(0, 0, 300, 400));
    struct Case {
        int64_t orientation;
        bool mirrored;
        const AVLayerVideoGravity* gravity;
        CGPoint layerPoint;
        CGPoint devicePoint;
    };
    // Worked numbers: the portrait 360x480 part fills the 3:4 layer exactly, so the layer's sides
    // map to 0.21875 and 0.78125. A landscape 640x480 picture filling 400 high is 533⅓ wide, and
    // the 300-wide layer shows 300 / 533⅓ = 0.5625 of it, again 0.21875 to 0.78125. Fitted, 300
    // wide gives 225 high, centred from 87.5 to 312.5. Mirroring swaps the horizontal ends.
    const Case cases[] = {
        {AVCaptureVideoOrientationPortrait, false, &AVLayerVideoGravityResizeAspectFill, {150, 200}, {0.5, 0.5}},
        {AVCaptureVideoOrientationPortrait, false, &AVLayerVideoGravityResizeAspectFill, {0, 0}, {0.21875, 0}},
        {AVCaptureVideoOrientationPortrait, false, &AVLayerVideoGravityResizeAspectFill, {300, 400}, {0.78125, 1}},
        {AVCaptureVideoOrientationPortrait, true, &AVLayerVideoGravityResizeAspectFill, {0, 0}, {0.78125, 0}},
        {AVCaptureVideoOrientationPortraitUpsideDown, false, &AVLayerVideoGravityResizeAspectFill, {0, 100}, {0.21875, 0.25}},
        // Landscape: the whole 4:3 picture fills the 3:4 layer's height, its sides cut off.
        {AVCaptureVideoOrientationLandscapeRight, false, &AVLayerVideoGravityResizeAspectFill, {150, 0}, {0.5, 0}},
        {AVCaptureVideoOrientationLandscapeRight, false, &AVLayerVideoGravityResizeAspectFill, {0, 0}, {0.21875, 0}},
        {AVCaptureVideoOrientationLandscapeLeft, false, &AVLayerVideoGravityResizeAspectFill, {0, 400}, {0.21875, 1}},
        {AVCaptureVideoOrientationLandscapeLeft, true, &AVLayerVideoGravityResizeAspectFill, {0, 400}, {0.78125, 1}},
        // Fitted: 300x225 in the middle of the layer's height.
        {AVCaptureVideoOrientationLandscapeRight, false, &AVLayerVideoGravityResizeAspect, {0, 87.5}, {0, 0}},
        {AVCaptureVideoOrientationLandscapeRight, false, &AVLayerVideoGravityResizeAspect, {300, 312.5}, {1, 1}},
        // Stretched over the whole layer.
        {AVCaptureVideoOrientationPortrait, false, &AVLayerVideoGravityResize, {300, 400}, {0.78125, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "orientation " << c.orientation << (c.mirrored ? " mirrored " : " ")
                                        << *c.gravity << " at " << c.layerPoint.x << "," << c.layerPoint.y);
        layer->setVideoGravity(*c.gravity);
        // Automatic mirroring is switched off so that the mirrored flag set next takes effect.
        layer->connection()->setAutomaticallyAdjustsVideoMirroring(false);
        layer->connection()->setVideoOrientation(c.orientation);
        layer->connection()->setVideoMirrored(c.mirrored);
        const CGPoint p = layer->captureDevicePointOfInterestForPoint(c.layerPoint);
        EXPECT_NEAR(p.x, c.devicePoint.x, 1e-9);
        EXPECT_NEAR(p.y, c.devicePoint.y, 1e-9);
        // Mapping the device point back must return the layer point, so the two conversions act as
        // inverses.
        const CGPoint back = layer->pointForCaptureDevicePointOfInterest(p);
        EXPECT_NEAR(back.x, c.layerPoint.x, 1e-6);
        EXPECT_NEAR(back.y, c.layerPoint.y, 1e-6);
    }
}

} // namespace
