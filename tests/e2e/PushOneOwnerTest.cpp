// Faults the library must report rather than hide: external pictures it cannot draw, and a second
// capture object that starts while another one pushes.
#include <gtest/gtest.h>

#include "QZMediaCapture/TRVLiveStreaming.h"
#include "tests/support/capture/CaptureTestSupport.h"
#include "tests/support/rtmp/Ffprobe.h"
#include "tests/support/rtmp/RtmpTestServer.h"

using namespace trv::capturetest;
using trv::test::RtmpTestServer;

namespace {

const char* kUnsupportedFormat = "外部视频像素格式'y420'不支持";
const char* kSecondPush = "另一个直播类正在推流,同一进程只能有一路推流";

class PushOneOwner : public ::testing::Test {
protected:
    void SetUp() override {
        auto found = RtmpTestServer::fromFixture();
        ASSERT_TRUE(found) << "nginx fixture not running";
        server_ = *found;
    }
    TempDocuments documents_;
    LogCapture log_;
    std::optional<RtmpTestServer> server_;
};

CMSampleBufferRef makeI420Frame(int width, int height, CMTime time) {
    CVPixelBufferRef buffer;
    CVPixelBufferAttributes attributes;
    if (CVPixelBufferCreate(width, height, kCVPixelFormatType_420YpCbCr8Planar, &attributes, &buffer) !=
        kCVReturnSuccess) {
        return nullptr;
    }
    CMVideoFormatDescriptionRef format;
    if (CMVideoFormatDescriptionCreateForImageBuffer(buffer, &format) != noErr) return nullptr;
    CMSampleTimingInfo timing{kCMTimeInvalid, time, kCMTimeInvalid};
    CMSampleBufferRef sample;
    if (CMSampleBufferCreateReadyWithImageBuffer(buffer, format, &timing, &sample) != noErr) return nullptr;
    return sample;
}

// I420 pictures are refused with one error per push, not pushed as black; NV12 still goes through.
TEST_F(PushOneOwner, UndrawablePixelFormatIsReportedOncePerPush) {
    auto config = makeConfiguration(QZ_HAVE_AV);
    const auto [width, height] = pushedSize(*config);
    auto capture = QZMediaCapture::initLiveStream(server_->publishUrl(trv::test::UniqueStreamName("i420")), config);
    ASSERT_TRUE(capture);
    NotificationCounter started(QZ_LiveStreaming_Started);
    NotificationCounter finished(QZ_LiveStreaming_Finished);
    for (int push = 1; push <= 2; ++push) {
        ASSERT_EQ(startPush(*capture), nullptr);
        for (int i = 0; i < 10; ++i) {
            const auto frame = makeI420Frame(width, height, CMTimeMake(i * 50, 1000));
            ASSERT_TRUE(frame);
            capture->externalInputSampleBuffer(frame);
        }
        EXPECT_EQ(log_.count(kUnsupportedFormat), static_cast<size_t>(push));
        // Drawable pictures say nothing and take the push live.
        MediaFeeder feeder(capture, true, true, width, height);
        ASSERT_TRUE(started.waitFor(push, kLiveBound));
        ASSERT_EQ(stopPush(*capture), nullptr);
        ASSERT_TRUE(finished.waitFor(push, kLiveBound));
        feeder.stop();
        EXPECT_EQ(log_.count(kUnsupportedFormat), static_cast<size_t>(push));
    }
    capture->unInitLiveStream();
}

// The process-wide services carry one push: a second object's start fails at once with a clear
// error, and neither that start nor the second object's end disturbs the first push.
TEST_F(PushOneOwner, SecondCaptureObjectCannotStartWhileAnotherPushes) {
    const std::string stream = trv::test::UniqueStreamName("owner");
    auto config = makeConfiguration(QZ_HAVE_AV);
    const auto [width, height] = pushedSize(*config);
    auto first = QZMediaCapture::initLiveStream(server_->publishUrl(stream), config);
    ASSERT_TRUE(first);
    auto firstErrors = std::make_shared<Awaited<NSErrorPtr>>();
    first->setOnLiveStreamError([firstErrors](const NSErrorPtr& error) { firstErrors->set(error); });
    StatisticsTally sent;
    first->setOnStatisticInfoGot(sent.callback());
    NotificationCounter started(QZ_LiveStreaming_Started);
    MediaFeeder feeder(first, true, true, width, height);
    ASSERT_EQ(startPush(*first), nullptr);
    ASSERT_TRUE(started.waitFor(1, kLiveBound));

    {
        auto second = QZMediaCapture::initLiveStream(server_->publishUrl(stream + "_second"),
                                                     makeConfiguration(QZ_HAVE_AV));
        ASSERT_TRUE(second);
        // At once: the refusal is answered before the start returns, with no dispatch or connect first.
        auto answer = std::make_shared<Awaited<NSErrorPtr>>();
        second->startLiveStream([answer](const NSErrorPtr& error) { answer->set(error); });
        ASSERT_EQ(answer->count(), 1) << "the refusal waited for something";
        const NSErrorPtr refused = answer->value();
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->localizedDescription(), kSecondPush);
        EXPECT_FALSE(second->checkIsLiving());
        second->unInitLiveStream();
    }
    // The first push still sends, reports and stops as its own. Its frames are counted, not timed:
    // a loaded machine sends them slower, never fewer.
    const uint64_t sentBefore = sent.videoFrames();
    ASSERT_TRUE(sent.waitForVideoFrames(std::max<uint64_t>(sentBefore + 10, 20), 60s))
        << "the first push stopped sending after " << sent.videoFrames() << " frames";
    EXPECT_TRUE(first->checkIsLiving());
    EXPECT_EQ(firstErrors->count(), 0);
    EXPECT_EQ(stopPush(*first), nullptr);
    const uint64_t counted = sent.videoFrames();
    feeder.stop();
    first->unInitLiveStream();

    ASSERT_TRUE(server_->waitForRecording(stream, 10s));
    const auto probe = trv::test::Ffprobe(server_->recordPath(stream));
    ASSERT_TRUE(probe.ok) << probe.error;
    const auto* video = probe.stream("video");
    ASSERT_TRUE(video);
    // Every frame the statistics counted as sent reached the server.
    EXPECT_GE(probe.packetsOf(video->index).size(), counted);
    EXPECT_EQ(trv::test::FfmpegDecodeErrors(server_->recordPath(stream)), "");
}

} // namespace
