// The default configuration with the built-in camera through the public capture object: it
// constructs, previews the camera's picture and pushes it to the local nginx; a camera switch and
// a quality switch during the push keep the stream decodable and announce the new size; the
// filters chosen in the configuration show in what the server receives. The cameras are the
// simulated ones (lavfi's still colour bars), read by the real capture code.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <set>
#include <sstream>

#include "Platform/AVFoundation/AVCaptureDevice.h"
#include "Platform/QuartzCore/CADisplayLink.h"
#include "QZCommon/QZSwitchClassify.h"
#include "QZMediaCapture/TRVLiveStreaming.h"
#include "Video/TRVVideoRender/OpenGL/TRVEAGLVideoView.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoProcessUtil.h"
#include "tests/support/capture/CaptureTestSupport.h"
#include "tests/support/rtmp/Ffprobe.h"
#include "tests/support/rtmp/ProcessRunner.h"
#include "tests/support/rtmp/RtmpTestServer.h"
#include "tests/support/video/LookupTable.h"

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

// One decoded frame of a recording, as RGB bytes (tight rows), taken `at` seconds in.
struct DecodedPicture {
    int width = 0;
    int height = 0;
    std::string rgb;
};

DecodedPicture decodedPicture(const std::string& path, int width, int height, double at) {
    const auto result = trv::test::RunProcess({"ffmpeg", "-v", "error", "-ss", std::to_string(at), "-i", path,
                                               "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                                              60s);
    DecodedPicture picture{width, height, result.out};
    if (picture.rgb.size() != static_cast<size_t>(width) * height * 3) picture.rgb.clear();
    return picture;
}

struct MeanColour {
    double r = 0, g = 0, b = 0;
};

// The mean colour of a picture after `transform` (0-1 channels in and out) is applied to every
// pixel; the identity by default.
MeanColour meanColour(const DecodedPicture& picture,
                      const std::function<std::array<double, 3>(double, double, double)>& transform = {}) {
    MeanColour mean;
    const size_t pixels = picture.rgb.size() / 3;
    for (size_t i = 0; i < pixels; ++i) {
        const auto* p = reinterpret_cast<const uint8_t*>(picture.rgb.data()) + i * 3;
        std::array<double, 3> c{p[0] / 255.0, p[1] / 255.0, p[2] / 255.0};
        if (transform) c = transform(c[0], c[1], c[2]);
        mean.r += std::clamp(c[0], 0.0, 1.0) * 255.0;
        mean.g += std::clamp(c[1], 0.0, 1.0) * 255.0;
        mean.b += std::clamp(c[2], 0.0, 1.0) * 255.0;
    }
    if (pixels) mean = MeanColour{mean.r / pixels, mean.g / pixels, mean.b / pixels};
    return mean;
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
    // Previews and pushes the camera with the configuration for three reported seconds; answers
    // the recording's path (empty on failure).
    std::string pushCamera(const std::shared_ptr<QZLiveStreamingParaCtxConfiguration>& config, const std::string& stream) {
        auto capture = QZMediaCapture::initLiveStream(server_->publishUrl(stream), config);
        EXPECT_TRUE(capture);
        if (!capture) return {};
        auto container = std::make_shared<UIView>(CGRectMake(0, 0, 90, 160));
        capture->startVideoPreview(container);
        auto seconds = std::make_shared<Awaited<int>>();
        capture->setOnStatisticInfoGot([seconds](const std::shared_ptr<const QZStatisticsObject>&) { seconds->set(0); });
        MediaFeeder tone(capture, false, true);
        EXPECT_EQ(startPush(*capture), nullptr);
        EXPECT_TRUE(seconds->wait(20s, 3));
        EXPECT_EQ(stopPush(*capture), nullptr);
        tone.stop();
        capture->unInitLiveStream();
        if (!server_->waitForRecording(stream, 10s)) return {};
        return server_->recordPath(stream);
    }

    TempDocuments documents_;
    std::optional<RtmpTestServer> server_;
};

// A camera configuration: the default one, with the microphone's tone from outside (the
// microphone belongs to the audio module).
std::shared_ptr<QZLiveStreamingParaCtxConfiguration> cameraConfiguration() {
    auto config = QZLiveStreamingParaCtxConfiguration::defaultLiveStreamingConfiguration();
    config->privateConfig = true;
    config->uploadLog = false;
    config->sQZAudioParaCtx->isUseExternalCapture = true;
    return config;
}

TEST_F(CameraPush, DefaultConfigurationPreviewsAndPushesTheCameraThroughSwitches) {
    const std::string stream = trv::test::UniqueStreamName("camera");
    auto config = cameraConfiguration();
    ASSERT_FALSE(config->sQZVideoParaCtx->isUseExternalCapture);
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

TEST_F(CameraPush, TheChosenFilterShowsInWhatTheServerReceives) {
    // Each filtered picture is the unfiltered one through the beauty group's brightening curve
    // (smoothing and whitening off) and the filter type's colour: the sepia matrix, or the
    // default configuration's look-up table (whose light smoothing after it moves only edges).
    auto plain = cameraConfiguration();
    plain->sQZVideoParaCtx->isVideoFilterOn = false;
    const auto [width, height] = pushedSize(*plain);
    const std::string plainPath = pushCamera(plain, trv::test::UniqueStreamName("plain"));
    ASSERT_FALSE(plainPath.empty());
    const auto unfiltered = decodedPicture(plainPath, width, height, 1.0);
    ASSERT_FALSE(unfiltered.rgb.empty());
    const MeanColour before = meanColour(unfiltered);

    const auto table = TRVVideoProcessUtil::filterBundleImage("lookup_velorin.png");
    ASSERT_TRUE(table);
    ASSERT_EQ(table->CGImage()->pixels().size(), 512u * 512u * 4u);
    using Colour = std::array<double, 3>;
    const auto curve = [](double v) { return std::log(1.0 + 0.2 * v) / std::log(1.2); };
    struct Case {
        const char* name;
        int32_t filterType;
        std::function<Colour(const Colour&)> colour;
    };
    const std::vector<Case> cases = {
        {"sepia", QZ_GPUIMAGE_SEPIA,
         [](const Colour& c) {
             return Colour{0.3588 * c[0] + 0.7044 * c[1] + 0.1368 * c[2], 0.2990 * c[0] + 0.5870 * c[1] + 0.1140 * c[2],
                           0.2392 * c[0] + 0.4696 * c[1] + 0.0912 * c[2]};
         }},
        {"default look-up", -1,
         [&](const Colour& c) { return trvtest::lookupOnCPU(table->CGImage()->pixels().data(), c); }},
    };
    for (const auto& c : cases) {
        auto config = cameraConfiguration();
        ASSERT_TRUE(config->sQZVideoParaCtx->isVideoFilterOn) << "every preset turns the filters on";
        if (c.filterType >= 0) config->sQZVideoParaCtx->filterType = c.filterType;
        const std::string path = pushCamera(config, trv::test::UniqueStreamName("filtered"));
        ASSERT_FALSE(path.empty()) << c.name;
        EXPECT_EQ(trv::test::FfmpegDecodeErrors(path), "") << c.name;
        const auto filtered = decodedPicture(path, width, height, 1.0);
        ASSERT_FALSE(filtered.rgb.empty()) << c.name;
        const MeanColour expected = meanColour(unfiltered, [&](double r, double g, double b) {
            return c.colour(Colour{curve(r), curve(g), curve(b)});
        });
        const MeanColour after = meanColour(filtered);
        // The filter moves the mean colour far, and what arrives is what the CPU computes.
        EXPECT_GT(std::abs(expected.r - before.r) + std::abs(expected.g - before.g) + std::abs(expected.b - before.b),
                  15.0)
            << c.name;
        EXPECT_NEAR(after.r, expected.r, 6.0) << c.name;
        EXPECT_NEAR(after.g, expected.g, 6.0) << c.name;
        EXPECT_NEAR(after.b, expected.b, 6.0) << c.name;
        const auto text = [](const MeanColour& m) {
            return std::to_string(m.r) + "," + std::to_string(m.g) + "," + std::to_string(m.b);
        };
        RecordProperty(std::string("mean_") + c.name, text(after) + " (expected " + text(expected) + ", unfiltered " +
                                                           text(before) + ")");
    }
}

} // namespace
