// A link that stops carrying data: the bounded send buffer makes it show in the statistics within
// about two seconds, reading the statistics never waits behind the blocked write, and a stop cuts
// the write short.

#include "EngineTestSupport.h"

#include "Platform/Dispatch/Dispatch.h"
#include "tests/support/rtmp/FakeRtmpServer.h"
#include "tests/support/rtmp/TcpRelay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace engine_test;
using trv::test::FakeRtmpServer;
using trv::test::TcpRelay;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(EngineSendBuffer, FormulaStartsFromTheDefaultSendSpace)
{
    // max(s / 2, min(s, bitrate / 16)) with s = 128 KiB, whatever the socket has grown to.
    EXPECT_EQ(RTMPSendImpl::sendBufferBytes(0), 64 * 1024);
    EXPECT_EQ(RTMPSendImpl::sendBufferBytes(800000), 64 * 1024);
    EXPECT_EQ(RTMPSendImpl::sendBufferBytes(1600000), 100000);
    EXPECT_EQ(RTMPSendImpl::sendBufferBytes(8000000), 128 * 1024);
    EXPECT_EQ(RTMPSendImpl::sendBufferBytes(-5), 64 * 1024);
}

// Pushes the clip's video in a loop on its own queue, a frame every 20 ms, until stopped.
class Pusher {
public:
    Pusher(IMediaLiveStream& engine, const trv::test::EncodedClip& clip)
        : queue_(dispatch_queue_create("com.zembrix.test.pusher")), done_(dispatch_semaphore_create(0))
    {
        dispatch_async(queue_, [this, &engine, &clip] {
            for (int64_t i = 0; !stop_; ++i) {
                const auto& f = clip.video[static_cast<size_t>(i) % clip.video.size()];
                const uint32_t r = engine.VideoAvcStreaming(f.data.data(), static_cast<int>(f.data.size()), i * 50,
                                                            0, false, nullptr, nullptr);
                if (r == 0)
                    accepted_ += f.data.size();
                std::this_thread::sleep_for(20ms);
            }
            dispatch_semaphore_signal(done_);
        });
    }
    ~Pusher() { stop(30s); }
    size_t accepted() const { return accepted_; }
    // Asks the loop to end; true when it did within the time.
    bool stop(std::chrono::milliseconds timeout)
    {
        stop_ = true;
        if (finished_)
            return true;
        finished_ = dispatch_semaphore_wait(done_, dispatch_time(DISPATCH_TIME_NOW, timeout.count() * 1000000)) == 0;
        return finished_;
    }

private:
    dispatch_queue_t queue_;
    dispatch_semaphore_t done_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> accepted_{0};
    bool finished_ = false;
};

TEST(EngineBlockedLink, StatisticsShowTheStallPromptlyAndAStopCutsTheWrite)
{
    auto server = FakeRtmpServer::start({FakeRtmpServer::Mode::Accept});
    ASSERT_TRUE(server);
    auto relay = TcpRelay::start(server->port(), {16 * 1024});
    ASSERT_TRUE(relay);
    const auto& clip = trv::test::EncodedClip::get(640, 360, 20, 3.0);
    ASSERT_TRUE(clip.error.empty()) << clip.error;
    LogSink log;
    std::unique_ptr<IMediaLiveStream> engine;
    ASSERT_EQ(CreateMediaLiveStream(engine, log.block(), nullptr), 0u);
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(relay->port()) + "/live/blocked";
    ASSERT_EQ(engine->InitOutMedia(url.c_str(), QZ_OUT_FMT_RTMP, QZ_HAVE_VIDEO, QosControlMessage{}, nullptr), 0u);
    SVideoParamContext video = videoContext(clip, 800000);
    ASSERT_EQ(engine->InitVideoStream(&video), 0u);

    Pusher pusher(*engine, clip);
    QZStatistics stats;
    std::this_thread::sleep_for(1s);
    engine->GetOption(QZ_MEDIA_OPTION_STATISTICS, &stats);
    std::this_thread::sleep_for(1s);
    engine->GetOption(QZ_MEDIA_OPTION_STATISTICS, &stats);
    ASSERT_GT(stats.videoSendFrameRate, 0u);
    ASSERT_GT(stats.videoSendBitRate, 0u);

    relay->setClientReading(false);
    const auto stalled = Clock::now();
    const size_t acceptedBefore = pusher.accepted();
    bool seen = false;
    while (!seen && Clock::now() - stalled < 4s) {
        std::this_thread::sleep_for(500ms);
        const auto asked = Clock::now();
        engine->GetOption(QZ_MEDIA_OPTION_STATISTICS, &stats);
        EXPECT_LT(Clock::now() - asked, 100ms) << "the tick waited behind the write";
        seen = stats.videoSendFrameRate == 0 && stats.videoSendBitRate == 0 && stats.videoMuxAndSendTime >= 300 &&
               stats.writeFrameTime >= 300;
    }
    EXPECT_TRUE(seen) << "sent " << stats.videoSendBitRate << " kbit/s, write time " << stats.videoMuxAndSendTime;
    EXPECT_LT(Clock::now() - stalled, 2500ms);
    // The kernel holds at most its bounded send buffer (plus the relay's small window).
    EXPECT_LT(pusher.accepted() - acceptedBefore, 400u * 1024u);

    const auto stopping = Clock::now();
    engine->InterruptOutMedia();
    EXPECT_TRUE(pusher.stop(1s)) << "the blocked write was not cut short";
    EXPECT_EQ(engine->UnitOutMedia(), 0u);
    EXPECT_LT(Clock::now() - stopping, 2500ms);
}

} // namespace
