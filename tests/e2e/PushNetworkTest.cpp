// The push road against awkward networks and servers, through the public capture object: a server
// that accepts one connection, a link that stops carrying data, and servers that refuse; each
// failure reaches the application with its cause.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "QZMediaCapture/TRVLiveStreaming.h"
#include "tests/support/capture/CaptureTestSupport.h"
#include "tests/support/rtmp/FakeRtmpServer.h"
#include "tests/support/rtmp/Ffprobe.h"
#include "tests/support/rtmp/LoopbackListener.h"
#include "tests/support/rtmp/ProcessRunner.h"
#include "tests/support/rtmp/RtmpTestServer.h"
#include "tests/support/rtmp/TcpRelay.h"

using namespace trv::capturetest;
using trv::test::FakeRtmpServer;
using Clock = std::chrono::steady_clock;

namespace {

// True once something listens on 127.0.0.1:port (read from the kernel's table: connecting to
// find out would use up a one-connection server).
bool listening(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state;
        fields >> slot >> address >> remote >> state;
        if (address == local && state == "0A") return true;
    }
    return false;
}

class PushNetwork : public ::testing::Test {
protected:
    std::shared_ptr<QZMediaCapture> make(const std::string& url, QZOutputStreamType type = QZ_HAVE_AV) {
        config_ = makeConfiguration(type);
        auto capture = QZMediaCapture::initLiveStream(url, config_);
        if (capture) {
            auto errors = errors_;
            capture->setOnLiveStreamError([errors](const NSErrorPtr& error) { errors->set(error); });
        }
        return capture;
    }
    std::unique_ptr<MediaFeeder> feed(const std::shared_ptr<QZMediaCapture>& capture) {
        const auto [width, height] = pushedSize(*config_);
        return std::make_unique<MediaFeeder>(capture, config_->eOutStreamType != QZ_HAVE_AUDIO,
                                             config_->eOutStreamType != QZ_HAVE_VIDEO, width, height);
    }

    TempDocuments documents_;
    std::shared_ptr<QZLiveStreamingParaCtxConfiguration> config_;
    std::shared_ptr<Awaited<NSErrorPtr>> errors_ = std::make_shared<Awaited<NSErrorPtr>>();
};

TEST_F(PushNetwork, OneConnectionServerReceivesADecodablePush) {
    int port = 0;
    const int probe = trv::test::ListenLoopback(&port);
    ASSERT_GE(probe, 0);
    close(probe);
    const std::string output = (documents_.path() / "listen.flv").string();
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/x";
    auto ffmpeg = std::make_shared<Awaited<trv::test::ProcessResult>>();
    auto queue = dispatch_queue_create("com.zembrix.test.listen");
    dispatch_async(queue, [ffmpeg, url, output] {
        ffmpeg->set(trv::test::RunProcess({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-listen", "1", "-i",
                                           url, "-c", "copy", "-f", "flv", output},
                                          100s));
    });
    const auto waitUntil = Clock::now() + 10s;
    while (!listening(port) && Clock::now() < waitUntil) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(listening(port)) << "ffmpeg does not listen";

    auto capture = make(url);
    ASSERT_TRUE(capture);
    NotificationCounter started(QZ_LiveStreaming_Started);
    NotificationCounter finished(QZ_LiveStreaming_Finished);
    StatisticsTally sent;
    capture->setOnStatisticInfoGot(sent.callback());
    auto feeder = feed(capture);
    ASSERT_EQ(startPush(*capture), nullptr);
    ASSERT_TRUE(started.waitFor(1, kLiveBound));
    // Counted, not timed: a loaded machine sends the frames slower, never fewer.
    ASSERT_TRUE(sent.waitForVideoFrames(21, 60s)) << sent.videoFrames() << " video frames sent";
    EXPECT_EQ(stopPush(*capture), nullptr);
    ASSERT_TRUE(finished.waitFor(1, kLiveBound));
    feeder->stop();
    capture->unInitLiveStream();
    EXPECT_EQ(errors_->count(), 0);

    ASSERT_TRUE(ffmpeg->wait(30s)) << "ffmpeg did not end with the push";
    EXPECT_EQ(ffmpeg->value().exitCode, 0) << ffmpeg->value().err;
    const auto read = trv::test::Ffprobe(output);
    ASSERT_TRUE(read.ok) << read.error;
    ASSERT_TRUE(read.stream("video"));
    ASSERT_TRUE(read.stream("audio"));
    EXPECT_GT(read.packetsOf(read.stream("video")->index).size(), 20u);
    EXPECT_EQ(trv::test::FfmpegDecodeErrors(output), "");
}

// A link that stops carrying data: the statistics keep coming and show it, and a stop ends the
// push within about three seconds as a normal stop.
TEST_F(PushNetwork, DeadLinkShowsInTheStatisticsAndTheStopIsBounded) {
    const auto server = trv::test::RtmpTestServer::fromFixture();
    ASSERT_TRUE(server) << "nginx fixture not running";
    auto relay = trv::test::TcpRelay::start(server->port(), {16 * 1024});
    ASSERT_TRUE(relay);
    const std::string stream = trv::test::UniqueStreamName("deadlink");
    auto capture = make("rtmp://127.0.0.1:" + std::to_string(relay->port()) + "/live/" + stream);
    ASSERT_TRUE(capture);
    NotificationCounter started(QZ_LiveStreaming_Started);
    NotificationCounter finished(QZ_LiveStreaming_Finished);
    auto ticks = std::make_shared<Awaited<std::shared_ptr<const QZStatisticsObject>>>();
    capture->setOnStatisticInfoGot([ticks](const std::shared_ptr<const QZStatisticsObject>& s) { ticks->set(s); });
    auto feeder = feed(capture);
    ASSERT_EQ(startPush(*capture), nullptr);
    ASSERT_TRUE(started.waitFor(1, kLiveBound));
    ASSERT_TRUE(ticks->wait(10s, 2));
    EXPECT_GT(ticks->value()->videoSendBitRate, 0u);

    relay->setClientReading(false);
    // The stall shows once the socket buffers are full, which a slow (loaded) encoder fills late:
    // the ticks are awaited one by one until it shows, each within a bound that a blocked write
    // must not stretch.
    const int before = ticks->count();
    bool stalled = false;
    for (int i = 1; i <= 60 && !stalled; ++i) {
        ASSERT_TRUE(ticks->wait(3s, before + i)) << "no statistics while the write blocks";
        const auto s = ticks->value();
        // Audio and video share the socket: whichever write is in progress is the one that blocks.
        stalled = s->videoSendBitRate == 0 && std::max(s->videoMuxAndSendTime, s->audioMuxAndSendTime) >= 300;
    }
    EXPECT_TRUE(stalled) << "the statistics never showed the stall";

    const auto stopping = Clock::now();
    EXPECT_EQ(stopPush(*capture), nullptr);
    ASSERT_TRUE(finished.waitFor(1, kLiveBound));
    EXPECT_LT(Clock::now() - stopping, 3500ms);
    feeder->stop();
    capture->unInitLiveStream();
    EXPECT_EQ(errors_->count(), 0) << "a stop is a normal end";
}

TEST_F(PushNetwork, RefusedConnectionAndRefusedPublishReachTheApplicationWithTheirCause) {
    trv::test::LoopbackListener closed;
    const std::string refusedUrl = "rtmp://127.0.0.1:" + std::to_string(closed.port()) + "/live/x";
    closed.close();
    {
        auto capture = make(refusedUrl);
        ASSERT_TRUE(capture);
        const auto error = startPush(*capture);
        ASSERT_TRUE(error);
        ASSERT_TRUE(error->underlyingError) << error->localizedDescription();
        EXPECT_EQ(error->underlyingError->domain, NSPOSIXErrorDomain);
        EXPECT_EQ(error->underlyingError->code, ECONNREFUSED);
        capture->unInitLiveStream();
    }

    auto server = FakeRtmpServer::start({FakeRtmpServer::Mode::RefusePublish});
    ASSERT_TRUE(server);
    auto capture = make(server->url());
    ASSERT_TRUE(capture);
    auto feeder = feed(capture);
    const auto starting = Clock::now();
    ASSERT_EQ(startPush(*capture), nullptr);
    ASSERT_TRUE(errors_->wait(10s));
    EXPECT_LT(Clock::now() - starting, 10s);
    const auto error = errors_->value();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription(), "直播推流出错，请重新推流") << "the message stays";
    ASSERT_TRUE(error->underlyingError);
    EXPECT_EQ(error->underlyingError->domain, TRVPeerErrorDomain);
    EXPECT_EQ(error->underlyingError->localizedDescription(), "NetStream.Publish.BadName");
    feeder->stop();
    capture->unInitLiveStream();
}

// A server that goes away mid-push: the push error says the connection broke.
TEST_F(PushNetwork, ServerGoneMidPushCarriesTheSocketError) {
    auto server = FakeRtmpServer::start({FakeRtmpServer::Mode::CloseAfterMedia, 40});
    ASSERT_TRUE(server);
    auto capture = make(server->url());
    ASSERT_TRUE(capture);
    auto feeder = feed(capture);
    ASSERT_EQ(startPush(*capture), nullptr);
    ASSERT_TRUE(errors_->wait(30s));
    const auto error = errors_->value();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription(), "直播推流出错，请重新推流");
    ASSERT_TRUE(error->underlyingError);
    EXPECT_EQ(error->underlyingError->domain, NSPOSIXErrorDomain);
    EXPECT_TRUE(error->underlyingError->code == EPIPE || error->underlyingError->code == ECONNRESET)
        << error->underlyingError->code << " " << error->underlyingError->localizedDescription();
    feeder->stop();
    capture->unInitLiveStream();
}

}  // namespace
