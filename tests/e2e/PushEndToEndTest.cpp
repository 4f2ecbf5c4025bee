// Full pushes through the public capture object with external media, read back from the local
// nginx recording with ffprobe.
#include <gtest/gtest.h>

#include "Platform/UIKit/UIDevice.h"
#include "QZMediaCapture/TRVLiveStreaming.h"
#include "tests/support/capture/CaptureTestSupport.h"
#include "tests/support/rtmp/Ffprobe.h"
#include "tests/support/rtmp/RtmpTestServer.h"

using namespace trv::capturetest;
using trv::test::RtmpTestServer;

namespace {

class PushEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        auto found = RtmpTestServer::fromFixture();
        ASSERT_TRUE(found) << "nginx fixture not running";
        server_ = *found;
    }
    TempDocuments documents_;
    std::optional<RtmpTestServer> server_;
};

struct PushCase {
    const char* name;
    QZOutputStreamType type;
    int32_t hardware;
    // The system version the device reports during the push (it picks the GPU road of the video
    // processing); null keeps the default.
    const char* systemVersion;
};

// Sets the device's system version for its lifetime.
class SystemVersion {
public:
    explicit SystemVersion(const char* version) : saved_(UIDevice::currentDevice()->systemVersion()) {
        if (version) UIDevice::currentDevice()->setSystemVersion(version);
    }
    ~SystemVersion() { UIDevice::currentDevice()->setSystemVersion(saved_); }
    SystemVersion(const SystemVersion&) = delete;
    SystemVersion& operator=(const SystemVersion&) = delete;

private:
    std::string saved_;
};

void PrintTo(const PushCase& c, std::ostream* os) { *os << c.name; }

class PushKinds : public PushEndToEnd, public ::testing::WithParamInterface<PushCase> {};

// Every stream type and both encoder paths: the push goes live once, statistics arrive each
// second, the stop finishes the push and the server recorded exactly the media of the push.
TEST_P(PushKinds, PushIsLiveReportsAndIsRecorded) {
    const PushCase c = GetParam();
    SystemVersion version(c.systemVersion);
    const std::string stream = trv::test::UniqueStreamName(c.name);
    auto config = makeConfiguration(c.type, c.hardware);
    const auto [width, height] = pushedSize(*config);
    auto capture = QZMediaCapture::initLiveStream(server_->publishUrl(stream), config);
    ASSERT_TRUE(capture);
    NotificationCounter started(QZ_LiveStreaming_Started);
    NotificationCounter finished(QZ_LiveStreaming_Finished);
    StatisticsTally statistics;
    capture->setOnStatisticInfoGot(statistics.callback());
    MediaFeeder feeder(capture, c.type != QZ_HAVE_AUDIO, c.type != QZ_HAVE_VIDEO, width, height);

    ASSERT_EQ(startPush(*capture), nullptr);
    ASSERT_TRUE(started.waitFor(1, kLiveBound));
    EXPECT_TRUE(capture->checkIsLiving());
    ASSERT_TRUE(statistics.waitForTicks(1, 10s));
    const auto first = statistics.latest();
    ASSERT_TRUE(statistics.waitForTicks(2, 10s));
    const auto last = statistics.latest();
    ASSERT_TRUE(last);
    EXPECT_NE(first, last) << "each second's statistics are a copy of their own";
    // What was sent is counted, not timed: a loaded machine sends it slower, never less.
    if (c.type != QZ_HAVE_AUDIO) {
        EXPECT_EQ(last->videoSetWidth, static_cast<uint32_t>(width));
        EXPECT_TRUE(statistics.waitForVideoFrames(11, 60s)) << statistics.videoFrames() << " video frames sent";
    }
    if (c.type != QZ_HAVE_VIDEO) {
        EXPECT_TRUE(statistics.waitForAudio(10s)) << "no audio sent";
    }

    EXPECT_EQ(stopPush(*capture), nullptr);
    const uint64_t sentFrames = statistics.videoFrames();
    ASSERT_TRUE(finished.waitFor(1, kLiveBound));
    EXPECT_EQ(finished.lastObject(), capture.get());
    EXPECT_EQ(started.count(), 1);
    EXPECT_FALSE(capture->checkIsLiving());
    feeder.stop();
    capture->unInitLiveStream();

    ASSERT_TRUE(server_->waitForRecording(stream, 10s));
    const auto probe = trv::test::Ffprobe(server_->recordPath(stream));
    ASSERT_TRUE(probe.ok) << probe.error;
    const auto* video = probe.stream("video");
    const auto* audio = probe.stream("audio");
    EXPECT_EQ(video != nullptr, c.type != QZ_HAVE_AUDIO);
    EXPECT_EQ(audio != nullptr, c.type != QZ_HAVE_VIDEO);
    if (video) {
        EXPECT_EQ(video->codecName, "h264");
        EXPECT_EQ(video->width, width);
        EXPECT_EQ(video->height, height);
        // Every frame the statistics counted as sent reached the server.
        EXPECT_GE(probe.packetsOf(video->index).size(), sentFrames);
    }
    if (audio) {
        EXPECT_EQ(audio->codecName, "aac");
        EXPECT_EQ(audio->sampleRate, 44100);
        EXPECT_GT(probe.packetsOf(audio->index).size(), 20u);
    }
    EXPECT_EQ(trv::test::FfmpegDecodeErrors(server_->recordPath(stream)), "");
}

INSTANTIATE_TEST_SUITE_P(Capture, PushKinds,
                         ::testing::Values(PushCase{"av_hw", QZ_HAVE_AV, QZ_HRD_AV, nullptr},
                                           PushCase{"av_sw", QZ_HAVE_AV, QZ_HRD_NO, nullptr},
                                           PushCase{"audio", QZ_HAVE_AUDIO, QZ_HRD_AV, nullptr},
                                           PushCase{"video", QZ_HAVE_VIDEO, QZ_HRD_NO, nullptr},
                                           // The video processing on the Metal road.
                                           PushCase{"av_metal", QZ_HAVE_AV, QZ_HRD_AV, "12.0"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
