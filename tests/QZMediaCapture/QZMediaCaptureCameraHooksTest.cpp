// The camera hooks of the capture object on the simulated camera: the raw-frame callback, pausing
// and resuming the preview (the camera stops and starts), and the video parameters reaching the
// configuration, the camera and the encoder.
#include <gtest/gtest.h>

#include "Platform/AVFoundation/AVCaptureDevice.h"
#include "Platform/QuartzCore/CADisplayLink.h"
#include "Platform/UIKit/UIView.h"
#include "QZMediaCapture/QZMediaCaptureImpl.h"
#include "QZMediaCapture/TRVLiveStreaming.h"
#include "tests/support/capture/CaptureTestSupport.h"

using namespace trv::capturetest;

namespace {

const std::string kUrl = "rtmp://127.0.0.1:1/live/camera";

class QZMediaCaptureCamera : public ::testing::Test {
protected:
    void SetUp() override {
        CADisplayLink::setManualRefresh(true);
        AVCaptureDevice::setDevices(
            {AVCaptureDevice::make("bars.back", "Back Bars", AVCaptureDevicePositionBack, {"lavfi", "smptebars"}),
             AVCaptureDevice::make("bars.front", "Front Bars", AVCaptureDevicePositionFront, {"lavfi", "smptebars"})});
    }
    void TearDown() override {
        if (capture_) capture_->unInitLiveStream();
        capture_.reset();
        AVCaptureDevice::resetDevices();
        CADisplayLink::setManualRefresh(false);
    }
    // A camera object (software encoder, no filter stage) whose raw frames are counted once the
    // hook is set.
    void makeCameraObject() {
        auto config = makeConfiguration(QZ_HAVE_AV, 0);
        config->sQZVideoParaCtx->isUseExternalCapture = false;
        config->sQZVideoParaCtx->isVideoFilterOn = false;
        capture_ = QZMediaCapture::initLiveStream(kUrl, config);
        ASSERT_TRUE(capture_);
    }
    void startPreview() { capture_->startVideoPreview(std::make_shared<UIView>(CGRectMake(0, 0, 90, 160))); }

    TempDocuments documents_;
    LogCapture log_;
    std::shared_ptr<QZMediaCapture> capture_;
};

struct RawFrames {
    std::shared_ptr<Awaited<std::pair<size_t, size_t>>> sizes = std::make_shared<Awaited<std::pair<size_t, size_t>>>();
    QZMediaCapture::SampleBufferCallback hook() {
        return [sizes = sizes](const CMSampleBufferRef& buffer) {
            const CVImageBufferRef image = CMSampleBufferGetImageBuffer(buffer);
            sizes->set({image ? CVPixelBufferGetWidth(image) : 0, image ? CVPixelBufferGetHeight(image) : 0});
        };
    }
};

TEST_F(QZMediaCaptureCamera, RawFramesReachTheHookAndStopWhileThePreviewIsPaused) {
    makeCameraObject();
    RawFrames raw;
    capture_->setExternalCaptureSampleBufferCallback(raw.hook());
    startPreview();
    ASSERT_TRUE(raw.sizes->wait(20s, 3));
    // The camera's own picture, before any crop to the pushed size.
    const auto [w, h] = raw.sizes->value();
    EXPECT_GT(w, 0u);
    EXPECT_GT(h, 0u);

    capture_->pauseVideoPreview();
    // A frame already on its way may still arrive; then none.
    const int paused = raw.sizes->count() + 1;
    EXPECT_FALSE(raw.sizes->wait(600ms, paused + 1));

    capture_->resumeVideoPreview();
    EXPECT_TRUE(raw.sizes->wait(20s, paused + 3));
    EXPECT_TRUE(log_.contains("---暂停预览界面---"));
    EXPECT_TRUE(log_.contains("---继续预览界面---"));
}

TEST_F(QZMediaCaptureCamera, VideoParametersReachTheConfigurationTheCameraAndTheEncoder) {
    makeCameraObject();
    startPreview();
    const auto& video = *QZMediaCaptureImpl::of(capture_)->configuration()->sQZVideoParaCtx;
    const int64_t orientation = video.interfaceOrientation;
    struct Case {
        int32_t bitrate, fps, cameraOrientation;
    };
    for (const Case c : {Case{600000, 12, 2}, Case{1200000, 24, 0}}) {
        SCOPED_TRACE(c.bitrate);
        capture_->setBitrate(c.bitrate, c.fps, c.cameraOrientation);
        EXPECT_EQ(video.bitrate, c.bitrate);
        EXPECT_EQ(video.fps, c.fps);
        EXPECT_EQ(video.interfaceOrientation, orientation);
        EXPECT_TRUE(log_.waitFor("capture setFrameRate " + std::to_string(c.fps), 10s));
        EXPECT_TRUE(log_.waitFor("capture setCameraOrientation " + std::to_string(c.cameraOrientation), 10s));
        EXPECT_TRUE(log_.waitFor("h264Encoder set bitrate: " + std::to_string(c.bitrate), 10s));
    }
    EXPECT_EQ(log_.count("---设置视频参数---"), 2u);
}

}  // namespace
