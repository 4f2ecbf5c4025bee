// The default configuration with the built-in camera through the public capture object: it
// constructs, previews the camera's picture and pushes it to the local nginx; a camera switch and
// a quality switch during the push keep the stream decodable and announce the new size. The
// cameras are the simulated ones (lavfi's still colour bars), read by the real capture code.

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "Platform/AVFoundation/AVCaptureDevice.h"
#include "Platform/QuartzCore/CADisplayLink.h"
#include "QZCommon/QZSwitchClassify.h"
#include "QZMediaCapture/TRVLiveStreaming.h"
#include "Video/TRVVideoRender/OpenGL/TRVEAGLVideoView.h"
#include "tests/support/capture/CaptureTestSupport.h"
#include "tests/support/rtmp/Ffprobe.h"
#include "tests/support/rtmp/ProcessRunner.h"
#include "tests/support/rtmp/RtmpTestServer.h"

using namespace trv::capturetest;
using trv::test::RtmpTestServer;

namespace {

struct DecodedFrame {
    int width = 0;
    int height = 0;
    double time = 0;
};

// Every decoded video frame of a recording: size and presentation time.
std::vector<DecodedFrame> decodedFrames(const std::string& path) {
    const auto result = trv::test::RunProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                               "frame=width,height,pts_time", "-of", "default=nw=1", path},
                                              60s);
    std::vector<DecodedFrame> frames;
    std::istringstream lines(result.out);
    std::string line;
    DecodedFrame frame;
    int fields = 0;
    while (std::getline(lines, line)) {
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        if (key == "width") frame.width = std::atoi(value.c_str());
        if (key == "height") frame.height = std::atoi(value.c_str());
        if (key == "pts_time") frame.time = std::atof(value.c_str());
        if (++fields == 3) {
            frames.push_back(frame);
            fields = 0;
        }
    }
    return frames;
}

class CameraPush : public ::testing::Test {
protected:
    void SetUp() override {
        auto found = RtmpTestServer::fromFixture();
        ASSERT_TRUE(found) << "nginx fixture not running";
        server_ = *found;
        CADisplayLink::setManualRefresh(true);
        AVCaptureDevice::setDevices(
            {AVCaptureDevice::make("bars.back", "Back Bars", AVCaptureDevicePositionBack, {"lavfi", "smptebars"}),
             AVCaptureDevice::make("bars.front", "Front Bars", AVCaptureDevicePositionFront, {"lavfi", "smptebars"})});
    }
    void TearDown() override {
        AVCaptureDevice::resetDevices();
        CADisplayLink::setManualRefresh(false);
    }
    TempDocuments documents_;
    std::optional<RtmpTestServer> server_;
};

TEST_F(CameraPush, DefaultConfigurationPreviewsAndPushesTheCameraThroughSwitches) {
    const std::string stream = trv::test::UniqueStreamName("camera");
    auto config = QZLiveStreamingParaCtxConfiguration::defaultLiveStreamingConfiguration();
    config->privateConfig = true;
    config->uploadLog = false;
    ASSERT_FALSE(config->sQZVideoParaCtx->isUseExternalCapture);
    // The microphone belongs to the audio module: the tone comes from outside.
    config->sQZAudioParaCtx->isUseExternalCapture = true;
    const auto [width, height] = pushedSize(*config);
    const int64_t fps = config->sQZVideoParaCtx->fps;

    auto capture = QZMediaCapture::initLiveStream(server_->publishUrl(stream), config);
    ASSERT_TRUE(capture);
    auto container = std::make_shared<UIView>(CGRectMake(0, 0, 90, 160));
    capture->startVideoPreview(container);
    ASSERT_EQ(container->subviews().size(), 1u);
    auto preview = std::dynamic_pointer_cast<TRVEAGLVideoView>(container->subviews().front());
    ASSERT_TRUE(preview);

    // The preview shows the camera: the colour bars, not an empty picture.
    GLKViewImage picture;
    for (int i = 0; i < 400 && picture.empty(); ++i) {
        CADisplayLink::refreshAll();
        dispatch_main_queue_drain();
        if (preview->glkView()->presentCount() > 2) picture = preview->glkView()->presentedImage();
        if (picture.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(picture.empty());
    std::set<uint32_t> colours;
    for (int y = 0; y < picture.height; y += 4) {
        const uint8_t* p = &picture.rgba[(static_cast<size_t>(y) * picture.width + picture.width / 2) * 4];
        colours.insert((p[0] >> 5) << 6 | (p[1] >> 5) << 3 | (p[2] >> 5));
    }
    EXPECT_GE(colours.size(), 4u) << "the preview is not the camera's colour bars";

    // Each second of the push reports its statistics: the clock of the media time below.
    auto seconds = std::make_shared<Awaited<int>>();
    capture->setOnStatisticInfoGot([seconds](const std::shared_ptr<const QZStatisticsObject>&) { seconds->set(0); });
    MediaFeeder tone(capture, false, true);
    ASSERT_EQ(startPush(*capture), nullptr);
    ASSERT_TRUE(seconds->wait(15s, 3));  // media before the switches

    Awaited<int32_t> switched;
    const int32_t position = capture->switchCamera([&](int32_t p) { switched.set(p); });
    EXPECT_EQ(position, QZ_CAMERA_POSITION_BACK);
    ASSERT_TRUE(switched.wait(10s));
    EXPECT_EQ(switched.value(), QZ_CAMERA_POSITION_BACK);

    Awaited<int32_t> reached;
    const int32_t newQuality = QZ_VIDEO_QUALITY_MEDIUM;
    ASSERT_TRUE(capture->switchVideoStreamingQuality(newQuality, [&](int32_t q) { reached.set(q); }));
    EXPECT_FALSE(capture->switchVideoStreamingQuality(QZ_VIDEO_QUALITY_LOW, nullptr)) << "inside the 5 s window";
    ASSERT_TRUE(reached.wait(10s));
    EXPECT_EQ(reached.value(), newQuality);
    const int reports = seconds->count();
    ASSERT_TRUE(seconds->wait(15s, reports + 3));  // media at the new size

    EXPECT_EQ(stopPush(*capture), nullptr);
    tone.stop();
    capture->unInitLiveStream();

    ASSERT_TRUE(server_->waitForRecording(stream, 10s));
    const std::string path = server_->recordPath(stream);
    const auto probe = trv::test::Ffprobe(path);
    ASSERT_TRUE(probe.ok) << probe.error;
    const auto* video = probe.stream("video");
    ASSERT_TRUE(video);
    EXPECT_EQ(video->codecName, "h264");
    EXPECT_EQ(trv::test::FfmpegDecodeErrors(path), "");

    const auto frames = decodedFrames(path);
    ASSERT_GT(frames.size(), 20u);
    EXPECT_EQ(frames.front().width, width);
    EXPECT_EQ(frames.front().height, height);
    // The rate of the first stretch (before the switches) is the preset's: the camera runs at it
    // (not at its own 30 fps); a loaded machine may drop late frames on the way, hence the low
    // bound's margin.
    size_t first = 0;
    while (first < frames.size() && frames[first].width == width && frames[first].height == height) ++first;
    ASSERT_GT(first, 2u);
    // The steady rate: the second half of the stretch (the first pictures may come before the
    // session applied the preset's rate).
    const size_t from = first / 2;
    const double span = frames[first - 1].time - frames[from].time;
    ASSERT_GT(span, 0.5);
    const double rate = static_cast<double>(first - 1 - from) / span;
    EXPECT_LE(rate, static_cast<double>(fps) * 1.2);
    EXPECT_GE(rate, static_cast<double>(fps) * 0.4);

    const auto& settings = *config->sQZVideoParaCtx;
    const CGSize size =
        QZSwitchClassify::videoStreamingQualityConvertSize(newQuality, settings.interfaceOrientation, settings.videoRenderMode);
    EXPECT_EQ(frames.back().width, static_cast<int>(size.width));
    EXPECT_EQ(frames.back().height, static_cast<int>(size.height));
}

} // namespace
