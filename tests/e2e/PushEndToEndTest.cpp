// Full pushes through the public capture object with external media, read back from the local
// nginx recording with ffprobe.
#include <gtest/gtest.h>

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

TEST_F(PushEndToEnd, AudioOnlyPushIsRecordedByTheServer) {
    const std::string stream = trv::test::UniqueStreamName("audio");
    auto config = makeConfiguration(QZ_HAVE_AUDIO);
    auto capture = QZMediaCapture::initLiveStream(server_->publishUrl(stream), config);
    ASSERT_TRUE(capture);
    NotificationCounter started(QZ_LiveStreaming_Started);
    NotificationCounter finished(QZ_LiveStreaming_Finished);
    MediaFeeder feeder(capture, false, true);
    ASSERT_EQ(startPush(*capture), nullptr);
    ASSERT_TRUE(started.waitFor(1, 10s));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(stopPush(*capture), nullptr);
    ASSERT_TRUE(finished.waitFor(1, 10s));
    feeder.stop();
    capture->unInitLiveStream();
    ASSERT_TRUE(server_->waitForRecording(stream, 10s));
    const auto probe = trv::test::Ffprobe(server_->recordPath(stream));
    ASSERT_TRUE(probe.ok) << probe.error;
    ASSERT_TRUE(probe.stream("audio"));
    EXPECT_EQ(probe.stream("audio")->codecName, "aac");
    EXPECT_FALSE(probe.stream("video"));
}

} // namespace
