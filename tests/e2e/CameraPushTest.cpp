// The default configuration with the built-in camera through the public capture object: it
// constructs, previews the camera's picture and pushes it to the local nginx; a camera switch and
// a quality switch during the push keep the stream decodable and announce the new size; mirror
// switches, watermarks, zoom and a camera switch show in the preview and in the pushed stream; the
// filters chosen in the configuration show in what the server receives; one webcam answers for the
// default configuration and arrives upright. The cameras are simulated ones (lavfi's still colour
// bars or a marker), read by the real capture code.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <set>
#include <sstream>

#include "Platform/AVFoundation/AVCaptureDevice.h"
#include "Platform/AudioToolbox/AudioDevice.h"
#include "Platform/QuartzCore/CADisplayLink.h"
#include "Platform/UIKit/UIGestureRecognizer.h"
#include "QZCommon/QZSwitchClassify.h"
#include "QZMediaCapture/TRVLiveStreaming.h"
#include "Video/TRVVideoRender/OpenGL/TRVEAGLVideoView.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoProcessUtil.h"
#include "tests/support/capture/CaptureTestSupport.h"
#include "tests/support/rtmp/Ffprobe.h"
#include "tests/support/rtmp/ProcessRunner.h"
#include "tests/support/rtmp/RtmpTestServer.h"
#include "tests/support/video/LookupTable.h"
#include "tests/support/WallClock.h"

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

struct Colour {
    int r, g, b;
};

// The nearest colour of the test pictures: the 75% bars of the front camera, the full bars of the
// back camera, black and the orange of the watermark.
std::string colourName(Colour c) {
    static const std::pair<const char*, Colour> palette[] = {
        {"grey", {191, 191, 191}},   {"white", {255, 255, 255}}, {"yellow", {191, 191, 0}}, {"cyan", {0, 191, 191}},
        {"green", {0, 191, 0}},      {"magenta", {191, 0, 191}}, {"red", {191, 0, 0}},     {"blue", {0, 0, 191}},
        {"black", {16, 16, 16}},     {"orange", {255, 128, 0}}};
    const char* best = "";
    int bestDistance = 1 << 30;
    for (const auto& [name, p] : palette) {
        const int d = (c.r - p.r) * (c.r - p.r) + (c.g - p.g) * (c.g - p.g) + (c.b - p.b) * (c.b - p.b);
        if (d < bestDistance) {
            bestDistance = d;
            best = name;
        }
    }
    return best;
}

// What a picture shows, from a colour lookup at relative positions: the bars' left and right ends
// ("grey/blue" front camera, "blue/grey" mirrored, "cyan/magenta" zoomed three times, "white/black"
// back camera) and whether the top-left corner holds the orange watermark.
struct Look {
    std::string bars;
    bool watermark = false;
};

Look lookOf(const std::function<Colour(double, double)>& at) {
    return Look{colourName(at(0.05, 0.4)) + "/" + colourName(at(0.95, 0.4)), colourName(at(0.05, 0.05)) == "orange"};
}

Look lookOf(const GLKViewImage& picture) {
    if (picture.empty()) return Look{"no picture"};
    return lookOf([&](double fx, double fy) {
        const uint8_t* p = picture.pixel(static_cast<int>(fx * picture.width), static_cast<int>(fy * picture.height));
        return Colour{p[0], p[1], p[2]};
    });
}

Look lookOf(const UIImage& image) {
    const auto& picture = *image.CGImage();
    return lookOf([&](double fx, double fy) {
        const size_t x = static_cast<size_t>(fx * static_cast<double>(picture.width()));
        const size_t y = static_cast<size_t>(fy * static_cast<double>(picture.height()));
        const uint8_t* p = &picture.pixels()[(y * picture.width() + x) * 4];
        return Colour{p[0], p[1], p[2]};
    });
}

// The looks of every decoded frame of a recording (scaled down to 64 x 36).
std::vector<Look> recordedLooks(const std::string& path) {
    constexpr int kW = 64, kH = 36;
    const auto result =
        trv::test::RunProcess({"ffmpeg", "-v", "error", "-i", path, "-an", "-vf", "scale=64:36:flags=area", "-f",
                               "rawvideo", "-pix_fmt", "rgb24", "-"},
                              60s);
    std::vector<Look> looks;
    const size_t frameBytes = kW * kH * 3;
    for (size_t at = 0; at + frameBytes <= result.out.size(); at += frameBytes) {
        const auto* frame = reinterpret_cast<const uint8_t*>(result.out.data() + at);
        looks.push_back(lookOf([&](double fx, double fy) {
            const uint8_t* p = frame + (static_cast<size_t>(fy * kH) * kW + static_cast<size_t>(fx * kW)) * 3;
            return Colour{p[0], p[1], p[2]};
        }));
    }
    return looks;
}

// The number of a recording's middle video frame: the video of a push that draws may start
// seconds after its audio on a loaded machine.
size_t middleVideoFrame(const std::string& path) { return decodedFrames(path).size() / 2; }

// One decoded frame of a recording, as RGB bytes (tight rows), the `number`th of its video. Taken
// by number from the start, not by a seek: the server's recording has no key-frame index, and a
// seek among a slow push's sparse frames can land past the last one.
struct DecodedPicture {
    int width = 0;
    int height = 0;
    std::string rgb;
};

DecodedPicture decodedPicture(const std::string& path, int width, int height, size_t number) {
    const auto result = trv::test::RunProcess({"ffmpeg", "-v", "error", "-i", path, "-vf",
                                               "select=eq(n\\," + std::to_string(number) + ")", "-frames:v", "1",
                                               "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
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
    // The back camera shows other bars than the front one, so that a switch shows in the picture.
    void useDistinctCameras() {
        AVCaptureDevice::setDevices(
            {AVCaptureDevice::make("bars.back", "Back Bars", AVCaptureDevicePositionBack, {"lavfi", "pal100bars"}),
             AVCaptureDevice::make("bars.front", "Front Bars", AVCaptureDevicePositionFront, {"lavfi", "smptebars"})});
    }
    void TearDown() override {
        AVCaptureDevice::resetDevices();
        AudioDevice::setCurrentDevice(nullptr);
        CADisplayLink::setManualRefresh(false);
    }
    // The preview's latest picture once `wanted` holds for it (the last one seen otherwise).
    static GLKViewImage previewUntil(const std::shared_ptr<TRVEAGLVideoView>& preview,
                                     const std::function<bool(const GLKViewImage&)>& wanted) {
        GLKViewImage picture;
        const auto deadline = std::chrono::steady_clock::now() + trv::test::eventWait(5s);
        while (std::chrono::steady_clock::now() < deadline) {
            CADisplayLink::refreshAll();
            dispatch_main_queue_drain();
            if (preview->glkView()->presentCount() > 2) {
                picture = preview->glkView()->presentedImage();
                if (!picture.empty() && wanted(picture)) break;
            }
            std::this_thread::sleep_for(10ms);
        }
        return picture;
    }
    // Snapshots until one satisfies `wanted` (frames on their way may still show the old state).
    static std::shared_ptr<UIImage> snapshotUntil(QZMediaCapture& capture,
                                                  const std::function<bool(const UIImage&)>& wanted) {
        std::shared_ptr<UIImage> image;
        for (int i = 0; i < 60; ++i) {
            auto taken = std::make_shared<Awaited<std::shared_ptr<UIImage>>>();
            capture.snapShotWithCompletionBlock([taken](const std::shared_ptr<UIImage>& img) { taken->set(img); });
            if (!taken->wait(5s)) return image;
            image = taken->value();
            if (image && image->CGImage() && wanted(*image)) break;
            std::this_thread::sleep_for(50ms);
        }
        return image;
    }
    // Pushes on for `ticks` more reported seconds and `frames` more video frames sent: a slow machine
    // sends few frames a second, and the recording must still hold what the test looks for.
    static void pushFor(const StatisticsTally& sent, int ticks, uint64_t frames) {
        ASSERT_TRUE(sent.waitForTicks(sent.ticks() + ticks, 15s));
        ASSERT_TRUE(sent.waitForVideoFrames(sent.videoFrames() + frames, 60s)) << sent.videoFrames() << " video frames sent";
    }
    // Previews and pushes the camera with the configuration for three reported seconds; answers
    // the recording's path (empty on failure).
    // The microphone's tone comes from outside unless the configuration captures the microphone.
    std::string pushCamera(const std::shared_ptr<QZLiveStreamingParaCtxConfiguration>& config, const std::string& stream) {
        auto capture = QZMediaCapture::initLiveStream(server_->publishUrl(stream), config);
        EXPECT_TRUE(capture);
        if (!capture) return {};
        auto container = std::make_shared<UIView>(CGRectMake(0, 0, 90, 160));
        capture->startVideoPreview(container);
        StatisticsTally sent;
        capture->setOnStatisticInfoGot(sent.callback());
        MediaFeeder tone(capture, false, config->sQZAudioParaCtx->isUseExternalCapture);
        NotificationCounter started(QZ_LiveStreaming_Started);
        EXPECT_EQ(startPush(*capture), nullptr);
        EXPECT_TRUE(started.waitFor(1, kLiveBound)) << "the push did not go live";
        pushFor(sent, 3, 20);
        EXPECT_EQ(stopPush(*capture), nullptr);
        tone.stop();
        capture->unInitLiveStream();
        if (!server_->waitForRecording(stream, 10s)) return {};
        return server_->recordPath(stream);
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

    // The preview shows the camera: the colour bars, not an empty picture. The camera's and the
    // GL stages' start took over 4 s on a loaded 2-core machine: the bound is for safety only.
    GLKViewImage picture;
    const auto previewDeadline = std::chrono::steady_clock::now() + trv::test::eventWait(60s);
    while (picture.empty() && std::chrono::steady_clock::now() < previewDeadline) {
        CADisplayLink::refreshAll();
        dispatch_main_queue_drain();
        if (preview->glkView()->presentCount() > 2) picture = preview->glkView()->presentedImage();
        if (picture.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(picture.empty());
    std::set<uint32_t> colours;
    for (int y = 0; y < picture.height; y += 4) {
        for (int x = 0; x < picture.width; x += 4) {
            const uint8_t* p = &picture.rgba[(static_cast<size_t>(y) * picture.width + x) * 4];
            colours.insert((p[0] >> 5) << 6 | (p[1] >> 5) << 3 | (p[2] >> 5));
        }
    }
    EXPECT_GE(colours.size(), 4u) << "the preview is not the camera's colour bars";

    // Each second of the push reports its statistics: the clock of the media time below.
    StatisticsTally sent;
    capture->setOnStatisticInfoGot(sent.callback());
    MediaFeeder tone(capture, false, true);
    NotificationCounter started(QZ_LiveStreaming_Started);
    ASSERT_EQ(startPush(*capture), nullptr);
    ASSERT_TRUE(started.waitFor(1, kLiveBound));
    pushFor(sent, 3, 20);  // media before the switches

    // A snapshot is the pushed picture, in the configured (portrait) orientation.
    const auto snapshot = snapshotUntil(*capture, [](const UIImage&) { return true; });
    ASSERT_TRUE(snapshot && snapshot->CGImage());
    EXPECT_EQ(static_cast<int>(snapshot->CGImage()->width()), width);
    EXPECT_EQ(static_cast<int>(snapshot->CGImage()->height()), height);
    EXPECT_LT(width, height);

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
    pushFor(sent, 3, 20);  // media at the new size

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
    ASSERT_GT(frames.size(), trv::test::countOverTime(20));
    EXPECT_EQ(frames.front().width, width);
    EXPECT_EQ(frames.front().height, height);
    // The rate of the first stretch (before the switches) is the preset's: the camera runs at it
    // (not at its own 30 fps); a loaded machine may drop late frames on the way, hence the low
    // bound's margin.
    if (trv::test::ratesAreMeaningful()) {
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
    }

    const auto& settings = *config->sQZVideoParaCtx;
    const CGSize size =
        QZSwitchClassify::videoStreamingQualityConvertSize(newQuality, settings.interfaceOrientation, settings.videoRenderMode);
    EXPECT_EQ(frames.back().width, static_cast<int>(size.width));
    EXPECT_EQ(frames.back().height, static_cast<int>(size.height));
}

TEST_F(CameraPush, PictureControlsShowInThePreviewAndThePushedStream) {
    useDistinctCameras();
    const std::string stream = trv::test::UniqueStreamName("controls");
    auto config = QZLiveStreamingParaCtxConfiguration::defaultLiveStreamingConfiguration();
    config->privateConfig = true;
    config->uploadLog = false;
    config->sQZAudioParaCtx->isUseExternalCapture = true;
    config->sQZVideoParaCtx->interfaceOrientation = QZ_CAMERA_ORIENTATION_RIGHT;  // landscape
    const auto& video = *config->sQZVideoParaCtx;
    ASSERT_TRUE(video.isFrontCameraMirroredPreView);  // the defaults this test starts from
    ASSERT_FALSE(video.isFrontCameraMirroredCode);
    const auto [width, height] = pushedSize(*config);
    ASSERT_GT(width, height);

    auto capture = QZMediaCapture::initLiveStream(server_->publishUrl(stream), config);
    ASSERT_TRUE(capture);
    auto container = std::make_shared<UIView>(CGRectMake(0, 0, 160, 90));
    capture->startVideoPreview(container);
    auto preview = std::dynamic_pointer_cast<TRVEAGLVideoView>(container->subviews().front());
    ASSERT_TRUE(preview);
    const auto previewShows = [&](const std::string& bars) {
        return lookOf(previewUntil(preview, [&](const GLKViewImage& p) { return lookOf(p).bars == bars; })).bars;
    };
    const auto streamShows = [&](const std::function<bool(const Look&)>& wanted) {
        const auto image = snapshotUntil(*capture, [&](const UIImage& i) { return wanted(lookOf(i)); });
        return image && image->CGImage() && wanted(lookOf(*image));
    };
    const auto bars = [](const std::string& expected) { return [expected](const Look& l) { return l.bars == expected; }; };

    StatisticsTally sent;
    capture->setOnStatisticInfoGot(sent.callback());
    const auto pushOn = [&](int n) { CameraPush::pushFor(sent, n, 10); };
    MediaFeeder tone(capture, false, true);
    NotificationCounter started(QZ_LiveStreaming_Started);
    ASSERT_EQ(startPush(*capture), nullptr);
    ASSERT_TRUE(started.waitFor(1, kLiveBound));
    pushOn(2);

    // The front camera: the preview mirrored, the stream not; a snapshot has the pushed size.
    EXPECT_EQ(previewShows("blue/grey"), "blue/grey");
    {
        const auto image = snapshotUntil(*capture, [](const UIImage&) { return true; });
        ASSERT_TRUE(image && image->CGImage());
        EXPECT_EQ(static_cast<int>(image->CGImage()->width()), width);
        EXPECT_EQ(static_cast<int>(image->CGImage()->height()), height);
        EXPECT_EQ(lookOf(*image).bars, "grey/blue");
    }

    // The flash drives the camera in use (the front one) and is remembered.
    AVCaptureDevicePtr front;
    for (const auto& device : AVCaptureDevice::devices())
        if (device->position() == AVCaptureDevicePositionFront) front = device;
    ASSERT_TRUE(front);
    capture->setFlash(true);
    EXPECT_TRUE(capture->flash());
    EXPECT_EQ(front->torchMode(), AVCaptureTorchModeOn);
    capture->setFlash(false);
    EXPECT_FALSE(capture->flash());
    EXPECT_EQ(front->torchMode(), AVCaptureTorchModeOff);

    // Both mirror switches turn; toggled twice they are back where they were.
    EXPECT_TRUE(capture->changeIsFrontCodeMirrored());
    EXPECT_FALSE(capture->changeIsFrontPreViewMirrored());
    EXPECT_TRUE(streamShows(bars("blue/grey")));
    EXPECT_EQ(previewShows("grey/blue"), "grey/blue");
    pushOn(2);
    EXPECT_FALSE(capture->changeIsFrontCodeMirrored());
    EXPECT_TRUE(capture->changeIsFrontPreViewMirrored());
    EXPECT_FALSE(video.isFrontCameraMirroredCode);
    EXPECT_TRUE(video.isFrontCameraMirroredPreView);
    EXPECT_TRUE(streamShows(bars("grey/blue")));
    EXPECT_EQ(previewShows("blue/grey"), "blue/grey");

    // A static watermark in the stream's top-left corner; hidden on the preview only; cleaned.
    const auto orange = UIImage::imageWithCGImage(
        CGImage::createWithRGBA(64, 64, kCGImageAlphaLast, [] {
            std::vector<uint8_t> px;
            for (int i = 0; i < 64 * 64; ++i) px.insert(px.end(), {255, 128, 0, 255});
            return px;
        }()));
    const CGRect corner = CGRectMake(0, 0, 64, 64);  // counted from the top-left, sized by the image
    capture->addWaterMark(nullptr, CGRectMake(NAN, 0, 10, 10), 1);  // refused: no watermark, no crash
    capture->addWaterMark(orange, corner, 1);
    EXPECT_TRUE(streamShows([](const Look& l) { return l.watermark; }));
    // The preview is mirrored: the mark may sit in either top corner.
    const auto previewMarked = [&](bool marked) {
        const auto shows = [&](const GLKViewImage& p) {
            const uint8_t* q = p.pixel(p.width * 95 / 100, p.height * 5 / 100);
            return (lookOf(p).watermark || colourName(Colour{q[0], q[1], q[2]}) == "orange") == marked;
        };
        const auto picture = previewUntil(preview, shows);
        return !picture.empty() && shows(picture);
    };
    EXPECT_TRUE(previewMarked(true));
    capture->closePreviewWaterMark(true);
    EXPECT_TRUE(previewMarked(false));
    EXPECT_TRUE(streamShows([](const Look& l) { return l.watermark; })) << "the stream keeps it";
    pushOn(2);
    capture->cleanWaterMark();
    EXPECT_TRUE(streamShows([](const Look& l) { return !l.watermark; }));
    // Graffiti takes the static watermark's place.
    capture->addGraffiti(orange, corner, 1);
    EXPECT_TRUE(streamShows([](const Look& l) { return l.watermark; }));
    capture->cleanWaterMark();
    EXPECT_TRUE(streamShows([](const Look& l) { return !l.watermark; }));

    // An animated watermark (one picture here) takes the same corner until cleaned.
    capture->addDynamicWaterMarks({orange, orange}, 2, true, corner, 1);
    EXPECT_TRUE(streamShows([](const Look& l) { return l.watermark; }));
    capture->closePreviewDynamicWaterMark(true);
    EXPECT_TRUE(previewMarked(false));
    capture->cleanWaterMark();
    EXPECT_TRUE(streamShows([](const Look& l) { return !l.watermark; }));

    // Zoom: below 1 applies as 1; three times shows the middle bars, in the stream and the preview.
    // A pinch on the preview zooms the camera and ends in the application's block.
    Awaited<double> zoomed;
    capture->setOnZoomScaleValueChanged([&](double scale) { zoomed.set(scale); });
    std::shared_ptr<UIPinchGestureRecognizer> pinch;
    for (const auto& recognizer : preview->gestureRecognizers())
        if (auto p = std::dynamic_pointer_cast<UIPinchGestureRecognizer>(recognizer)) pinch = p;
    ASSERT_TRUE(pinch);
    dispatch_sync(dispatch_get_main_queue(), [&] {
        pinch->simulatePinch(UIGestureRecognizerStateBegan, 2.0, CGPoint{10, 10}, CGPoint{100, 60});
        pinch->simulatePinch(UIGestureRecognizerStateEnded, 2.0, CGPoint{10, 10}, CGPoint{100, 60});
    });
    ASSERT_TRUE(zoomed.wait(10s));
    EXPECT_EQ(zoomed.value(), 2.0);
    EXPECT_GE(capture->getMaxZoomScale(), 3.0);
    capture->setZoomScale(0.5);
    EXPECT_EQ(capture->zoomScale(), 1.0);
    EXPECT_TRUE(streamShows(bars("grey/blue")));
    capture->setZoomScale(3.0);
    EXPECT_EQ(capture->zoomScale(), 3.0);
    EXPECT_TRUE(streamShows(bars("cyan/magenta")));
    EXPECT_EQ(previewShows("magenta/cyan"), "magenta/cyan");  // mirrored preview
    pushOn(2);
    capture->setZoomScale(1.0);
    EXPECT_TRUE(streamShows(bars("grey/blue")));

    // The back camera: its own bars, unmirrored everywhere, although the stream's front mirror is on.
    EXPECT_TRUE(capture->changeIsFrontCodeMirrored());
    EXPECT_TRUE(streamShows(bars("blue/grey")));
    Awaited<int32_t> switched;
    EXPECT_EQ(capture->switchCamera([&](int32_t p) { switched.set(p); }), QZ_CAMERA_POSITION_BACK);
    ASSERT_TRUE(switched.wait(10s));
    EXPECT_TRUE(streamShows(bars("white/black")));
    EXPECT_EQ(previewShows("white/black"), "white/black");
    pushOn(2);
    // Back to the front camera: the mirror switched on before still holds.
    EXPECT_EQ(capture->switchCamera([&](int32_t p) { switched.set(p); }), QZ_CAMERA_POSITION_FRONT);
    ASSERT_TRUE(switched.wait(10s, 2));
    EXPECT_TRUE(streamShows(bars("blue/grey")));
    EXPECT_TRUE(video.isFrontCameraMirroredCode);

    EXPECT_EQ(stopPush(*capture), nullptr);
    tone.stop();
    capture->unInitLiveStream();

    // The recording holds every state the snapshots showed.
    ASSERT_TRUE(server_->waitForRecording(stream, 10s));
    const auto looks = recordedLooks(server_->recordPath(stream));
    ASSERT_GT(looks.size(), 20u);
    std::set<std::string> seen;
    bool watermarked = false;
    for (const auto& look : looks) {
        seen.insert(look.bars);
        watermarked = watermarked || look.watermark;
    }
    for (const char* state : {"grey/blue", "blue/grey", "cyan/magenta", "white/black"})
        EXPECT_TRUE(seen.count(state)) << state << " not in the recording";
    EXPECT_TRUE(watermarked);
}

// A camera configuration: the default one, with the microphone's tone from outside (the
// microphone belongs to the audio module).
std::shared_ptr<QZLiveStreamingParaCtxConfiguration> cameraConfiguration() {
    auto config = QZLiveStreamingParaCtxConfiguration::defaultLiveStreamingConfiguration();
    config->privateConfig = true;
    config->uploadLog = false;
    config->sQZAudioParaCtx->isUseExternalCapture = true;
    // Landscape shows all seven bars (a portrait push shows the picture's middle, four bars).
    config->sQZVideoParaCtx->interfaceOrientation = QZ_CAMERA_ORIENTATION_RIGHT;
    return config;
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
    const auto unfiltered = decodedPicture(plainPath, width, height, middleVideoFrame(plainPath));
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
        const auto filtered = decodedPicture(path, width, height, middleVideoFrame(path));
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

// A machine with one webcam: the discovery makes it the front camera, so the default
// configuration (the built-in camera and microphone) finds it; its picture (here a marker source
// in place of the webcam's) arrives upright at the default portrait orientation and at every other
// interface orientation: a white block over the top-left quarter of the camera's picture shows in
// the top-left of the decoded stream (a turned picture would put it in another corner; a portrait
// push keeps the picture's middle, which still holds part of it).
TEST_F(CameraPush, OneWebcamPushesTheDefaultConfigurationUprightAtEveryOrientation) {
    const auto discovered =
        AVCaptureDevice::devicesForCameras({{"/dev/video0", "Integrated Webcam"}}, AVCaptureCameraChoice{});
    ASSERT_EQ(discovered.size(), 1u);
    ASSERT_EQ(discovered[0]->position(), AVCaptureDevicePositionFront);
    AVCaptureDevice::setDevices({AVCaptureDevice::make(
        discovered[0]->uniqueID(), discovered[0]->localizedName(), discovered[0]->position(),
        {"lavfi", "color=c=black,drawbox=x=0:y=0:w=iw/2:h=ih/2:c=white:t=fill"})});
    // The microphone: the virtual device's tone.
    auto microphone = VirtualAudioDevice::make();
    microphone->setSource(VirtualAudioDevice::toneSource(300, 1500));
    AudioDevice::setCurrentDevice(microphone);
    const auto defaults = QZLiveStreamingParaCtxConfiguration::defaultLiveStreamingConfiguration();
    ASSERT_EQ(defaults->sQZVideoParaCtx->interfaceOrientation, QZ_CAMERA_ORIENTATION_PORTRAIT);
    ASSERT_FALSE(defaults->sQZVideoParaCtx->isUseExternalCapture);
    ASSERT_FALSE(defaults->sQZAudioParaCtx->isUseExternalCapture);
    for (const int32_t orientation : {QZ_CAMERA_ORIENTATION_PORTRAIT, QZ_CAMERA_ORIENTATION_UPDOWN,
                                      QZ_CAMERA_ORIENTATION_RIGHT, QZ_CAMERA_ORIENTATION_LEFT}) {
        SCOPED_TRACE(orientation);
        // The default configuration, pushed to the local server without the dispatch service.
        auto config = QZLiveStreamingParaCtxConfiguration::defaultLiveStreamingConfiguration();
        config->privateConfig = true;
        config->uploadLog = false;
        config->sQZVideoParaCtx->interfaceOrientation = orientation;
        // Plain names: clang 14 cannot capture structured bindings in the lambda below.
        const auto size = pushedSize(*config);
        const auto width = size.first;
        const auto height = size.second;
        const std::string path = pushCamera(config, trv::test::UniqueStreamName("upright"));
        ASSERT_FALSE(path.empty());
        const auto probe = trv::test::Ffprobe(path);
        ASSERT_TRUE(probe.ok) << probe.error;
        ASSERT_TRUE(probe.stream("audio")) << "the microphone is pushed too";
        const auto picture = decodedPicture(path, width, height, middleVideoFrame(path));
        ASSERT_FALSE(picture.rgb.empty()) << path;
        const auto luma = [&](double fx, double fy) {
            const size_t x = static_cast<size_t>(fx * width), y = static_cast<size_t>(fy * height);
            const auto* p = reinterpret_cast<const uint8_t*>(picture.rgb.data()) + (y * width + x) * 3;
            return (p[0] + p[1] + p[2]) / 3;
        };
        EXPECT_GT(luma(0.2, 0.2), 150) << "the marker is not in the top-left";
        EXPECT_LT(luma(0.8, 0.2), 90) << "top right";
        EXPECT_LT(luma(0.2, 0.8), 90) << "bottom left";
        EXPECT_LT(luma(0.8, 0.8), 90) << "bottom right";
    }
}
