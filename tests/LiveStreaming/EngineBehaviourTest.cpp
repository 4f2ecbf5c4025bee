// The engine's gate, options, statistics, refusals and failure answers, against nginx and against a
// scripted RTMP peer.

#include "EngineTestSupport.h"

#include "Platform/Dispatch/Dispatch.h"
#include "tests/support/rtmp/FakeRtmpServer.h"
#include "tests/support/rtmp/Ffprobe.h"
#include "tests/support/rtmp/RtmpTestServer.h"
#include "tests/support/rtmp/TcpRelay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

namespace {

using namespace engine_test;
using trv::test::FakeRtmpServer;
using Clock = std::chrono::steady_clock;

// Drives a live-streaming engine from CreateMediaLiveStream end to end, checking return codes, log
// lines, statistics and what the receiving side got. Each test opens an output with InitOutMedia,
// initialises the declared video and/or audio stream, pushes encoded frames, and in most cases
// tears down with UnitOutMedia. The nginx-backed RtmpTestServer records real pushes, which are
// then checked with ffprobe. FakeRtmpServer modes script refused publishing, a close after a set
// number of media messages, and slow reading. For RTMP output the header is written only once
// every declared stream is initialised, so earlier Init*Stream calls answer QZ_ERR_HEADER_WAITING.
const trv::test::EncodedClip& smallClip()
{
    return trv::test::EncodedClip::get(320, 240, 20, 1.0);
}

// EXPECT_EQ only records a failed creation and does not stop the test, so the returned pointer may
// be empty. The QoS callback is optional and is moved into the engine.
std::unique_ptr<IMediaLiveStream> makeEngine(LogSink& log, MediaLiveStreamQosBlock qos = nullptr)
{
    std::unique_ptr<IMediaLiveStream> engine;
    EXPECT_EQ(CreateMediaLiveStream(engine, log.block(), std::move(qos)), 0u);
    return engine;
}

// Only qos_type is set; every other field keeps its default-constructed value.
QosControlMessage qosOf(uint32_t type)
{
    QosControlMessage q;
    q.qos_type = type;
    return q;
}

// With only one stream declared, the header goes out at that stream's own Init call, so it returns
// 0 instead of waiting. Each loop pass builds a fresh engine and its own stream name so that
// recordings from the two passes stay apart.
TEST(EngineOutput, SingleStreamPushesPublishAtTheirOwnInit)
{
    const auto server = trv::test::RtmpTestServer::fromFixture();
    ASSERT_TRUE(server);
    const auto& clip = smallClip();
    ASSERT_TRUE(clip.error.empty()) << clip.error;
    for (const auto type : {QZ_HAVE_VIDEO, QZ_HAVE_AUDIO}) {
        LogSink log;
        auto engine = makeEngine(log);
        const std::string stream = trv::test::UniqueStreamName(type == QZ_HAVE_VIDEO ? "video_only" : "audio_only");
        ASSERT_EQ(engine->InitOutMedia(server->publishUrl(stream).c_str(), QZ_OUT_FMT_RTMP, type, qosOf(0), nullptr), 0u);
        SVideoParamContext video = videoContext(clip);
        SAudioParamContext audio = audioContext();
        if (type == QZ_HAVE_VIDEO)
            EXPECT_EQ(engine->InitVideoStream(&video), 0u);
        else
            EXPECT_EQ(engine->InitAudioStream(&audio), 0u);
        EXPECT_TRUE(engine->GetOutMediaHeaderWritten());
        const auto results = pushClip(*engine, clip, type == QZ_HAVE_VIDEO, type == QZ_HAVE_AUDIO);
        for (auto r : results.video)
            EXPECT_EQ(r, 0u);
        for (auto r : results.audio)
            EXPECT_EQ(r, 0u);
        // Teardown and destruction come before the wait, and only then is the recording on disk
        // probed.
        engine->UnitOutMedia();
        DestroyMediaLiveStream(engine);
        ASSERT_TRUE(server->waitForRecording(stream, std::chrono::seconds(15)));
        const auto probe = trv::test::Ffprobe(server->recordPath(stream));
        ASSERT_TRUE(probe.ok) << probe.error;
        ASSERT_EQ(probe.streams.size(), 1u);
        EXPECT_EQ(probe.streams[0].codecName, type == QZ_HAVE_VIDEO ? "h264" : "aac");
        // Video packets match the clip one for one, but the recording holds one audio packet fewer
        // than the clip's audio entries.
        EXPECT_EQ(probe.packets.size(), type == QZ_HAVE_VIDEO ? clip.video.size() : clip.audio.size() - 1);
    }
}

// FLV output takes a URL whose port nothing listens on and still reports success, so nothing is
// opened. Both stream inits then wait on a header that never comes, and streaming calls answer 0
// with no output behind them.
TEST(EngineOutput, FlvFormatOpensNothingAndTheGateStaysShut)
{
    LogSink log;
    auto engine = makeEngine(log);
    ASSERT_EQ(engine->InitOutMedia("rtmp://127.0.0.1:1/live/x", QZ_OUT_FMT_FLV, QZ_HAVE_AV, qosOf(1), nullptr), 0u);
    SVideoParamContext video = videoContext(smallClip());
    SAudioParamContext audio = audioContext();
    EXPECT_EQ(engine->InitVideoStream(&video), QZ_ERR_HEADER_WAITING);
    EXPECT_EQ(engine->InitAudioStream(&audio), QZ_ERR_HEADER_WAITING);
    EXPECT_FALSE(engine->GetOutMediaHeaderWritten());
    // A minimal start-code-prefixed frame is enough here, because with the gate shut its content
    // is never used.
    const uint8_t frame[] = {0, 0, 0, 1, 0x65, 1};
    EXPECT_EQ(engine->VideoAvcStreaming(frame, sizeof(frame), 0, 0, false, nullptr, nullptr), 0u);
    EXPECT_EQ(engine->AudioAvcStreaming(frame, sizeof(frame), 0), 0u);
    EXPECT_EQ(engine->UnitOutMedia(), 0u);
}

TEST(EngineOutput, RefusedAddressesAndFailedConnections)
{
    // A loopback listener is opened only to obtain a free port and is closed at once, so a later
    // connect to that port is refused.
    int closedPort = 0;
    const int fd = trv::test::ListenLoopback(&closedPort);
    close(fd);
    const std::string unreachable = "rtmp://127.0.0.1:" + std::to_string(closedPort) + "/live/x";
    // The first four URLs are rejected while the RTMP object is being created: a socks option,
    // rtmps, rtmpt, and an embedded newline. Only the closed port gets as far as the connect step,
    // and each case is told apart by its log line.
    const struct {
        const char* url;
        const char* logLine;
    } cases[] = {
        {"rtmp://127.0.0.1:1935/live/x socks=127.0.0.1:1080", "MediaLiveStream -> InitOutMedia : rtmp create failed"},
        {"rtmps://127.0.0.1/live/x", "MediaLiveStream -> InitOutMedia : rtmp create failed"},
        {"rtmpt://127.0.0.1/live/x", "MediaLiveStream -> InitOutMedia : rtmp create failed"},
        {"rtmp://127.0.0.1/live/x\napp=evil", "MediaLiveStream -> InitOutMedia : rtmp create failed"},
        {unreachable.c_str(), "MediaLiveStream -> InitOutMedia : rtmp connect failed"},
    };
    for (const auto& c : cases) {
        LogSink log;
        auto engine = makeEngine(log);
        std::string peer;
        // 1 is the general failure code.
        EXPECT_EQ(engine->InitOutMedia(c.url, QZ_OUT_FMT_RTMP, QZ_HAVE_AV, qosOf(1), &peer), 1u) << c.url;
        EXPECT_TRUE(log.contains(c.logLine)) << c.url;
    }
    // A null URL fails. A second InitOutMedia on the same engine, to the unreachable address,
    // fails too, yet teardown still answers 0.
    LogSink log;
    auto engine = makeEngine(log);
    EXPECT_EQ(engine->InitOutMedia(nullptr, QZ_OUT_FMT_RTMP, QZ_HAVE_AV, qosOf(1), nullptr), 1u);
    EXPECT_EQ(engine->InitOutMedia(unreachable.c_str(), QZ_OUT_FMT_RTMP, QZ_HAVE_AV, qosOf(1), nullptr), 1u);
    EXPECT_EQ(engine->UnitOutMedia(), 0u) << "a failed output still tears down";
}

// FLV output to the dummy URL "x" opens no connection, so options and statistics can be read
// without any traffic. The video context is built with a bitrate of 600000.
TEST(EngineOptions, OptionTableAndStatisticsWithoutTraffic)
{
    LogSink log;
    auto engine = makeEngine(log);
    ASSERT_EQ(engine->InitOutMedia("x", QZ_OUT_FMT_FLV, QZ_HAVE_VIDEO, qosOf(0), nullptr), 0u);
    SVideoParamContext video = videoContext(smallClip(), 600000);
    EXPECT_EQ(engine->InitVideoStream(&video), QZ_ERR_HEADER_WAITING);

    uint32_t zero = 0;
    uint32_t two = 2;
    // Each row gives an option key, the value pointer passed in, and the expected answer (0
    // accepted, 1 refused). Key 5 takes no value, or a pointer to 0, as a refusal but accepts a
    // pointer to 2.
    const struct {
        int key;
        void* value;
        uint32_t expected;
    } options[] = {{2, nullptr, 0}, {3, nullptr, 0}, {8, nullptr, 0}, {4, nullptr, 1}, {5, nullptr, 1},
                   {5, &zero, 1},   {5, &two, 0},    {6, nullptr, 0}, {7, nullptr, 0}, {1, nullptr, 1},
                   {9, nullptr, 1}};
    for (const auto& o : options)
        EXPECT_EQ(engine->SetOption(static_cast<QZMediaOption>(o.key), o.value, false), o.expected) << "key " << o.key;

    // Two encode-time samples, 10 and 20, are averaged, so the first statistics read reports (10 +
    // 20) / 2 = 15.
    engine->VideoEncodeTime(10);
    engine->VideoEncodeTime(20);
    QZStatistics first;
    EXPECT_EQ(engine->GetOption(QZ_MEDIA_OPTION_STATISTICS, &first), 0u);
    EXPECT_EQ(first.videoEncodeTime, 15u);
    // Reading statistics resets the per-interval figures, so the second read shows 0 for rates and
    // times. The configured and sent sizes, frame rate and bitrate stay put.
    QZStatistics second;
    engine->GetOption(QZ_MEDIA_OPTION_STATISTICS, &second);
    EXPECT_EQ(second.videoSendFrameRate, 0u);
    EXPECT_EQ(second.videoSendBitRate, 0u);
    EXPECT_EQ(second.videoEncodeTime, 0u);
    EXPECT_EQ(second.videoMuxAndSendTime, 0u);
    EXPECT_EQ(second.writeFrameTime, 0u);
    EXPECT_EQ(second.videoSendWidth, 320u);
    EXPECT_EQ(second.videoSendHeight, 240u);
    EXPECT_EQ(second.videoSetFrameRate, 20u);
    // The configured bitrate is reported in thousands (600000 / 1000 = 600), while GetVideoRate
    // below returns the raw 600000.
    EXPECT_EQ(second.videoSetBitRate, 600u);
    EXPECT_EQ(second.videoSetWidth, 320u);
    EXPECT_EQ(second.videoSetHeight, 240u);
    unsigned int bitrate = 0, fps = 0;
    engine->GetVideoRate(bitrate, fps);
    EXPECT_EQ(bitrate, 600000u);
    EXPECT_EQ(fps, 20u);
    // GetOption with key 3 also answers 0 when given a statistics struct.
    EXPECT_EQ(engine->GetOption(static_cast<QZMediaOption>(3), &second), 0u);
}

TEST(EngineOptions, QosTypeDecidesTheSkipDetector)
{
    const struct {
        uint32_t type;
        bool asked;
    } cases[] = {{0, false}, {1, true}, {2, false}, {3, false}, {4, true}, {5, true}};
    for (const auto& c : cases) {
        LogSink log;
        auto engine = makeEngine(log);
        ASSERT_EQ(engine->InitOutMedia("x", QZ_OUT_FMT_FLV, QZ_HAVE_VIDEO, qosOf(c.type), nullptr), 0u);
        SVideoParamContext video = videoContext(smallClip());
        // The result is not checked, since with FLV output this init only waits on the header.
        engine->InitVideoStream(&video);
        // With the target rate at 0 the detector drops every frame; without it nothing is dropped.
        video.framerate = 0;
        engine->SetVideoParamCtx(&video);
        EXPECT_EQ(engine->VideoDetectNeedSkip(), c.asked) << "qos_type " << c.type;
    }
}

// The scripted peer: publish refused, connection closed mid-stream, slow reading.
TEST(EngineFaults, RefusedPublishAnswers19)
{
    // The peer takes the connection but refuses the publish request.
    auto server = FakeRtmpServer::start({FakeRtmpServer::Mode::RefusePublish});
    ASSERT_TRUE(server);
    LogSink log;
    auto engine = makeEngine(log);
    ASSERT_EQ(engine->InitOutMedia(server->url().c_str(), QZ_OUT_FMT_RTMP, QZ_HAVE_VIDEO, qosOf(1), nullptr), 0u);
    SVideoParamContext video = videoContext(smallClip());
    const auto started = Clock::now();
    // The refusal surfaces at the Init call that writes the header, as QZ_ERR_STREAM_INIT. It must
    // arrive within three seconds rather than stalling on the peer.
    EXPECT_EQ(engine->InitVideoStream(&video), QZ_ERR_STREAM_INIT);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
    EXPECT_TRUE(log.contains("RTMPSendImpl -> rtmp connectStream failed"));
    EXPECT_TRUE(log.contains("MediaLiveStream -> write rtmp Metadata header - error"));
    EXPECT_FALSE(engine->GetOutMediaHeaderWritten());
    const auto& clip = smallClip();
    // Once the header has failed, streaming still answers 0 and nothing is sent.
    EXPECT_EQ(engine->VideoAvcStreaming(clip.video[0].data.data(), static_cast<int>(clip.video[0].data.size()), 0, 0,
                                        false, nullptr, nullptr),
              0u);
    EXPECT_EQ(engine->UnitOutMedia(), 0u);
    // Stop-publish is never logged as successful, because publishing never began.
    EXPECT_FALSE(log.contains("RTMPSendImpl -> rtmp_sender_stop_publish success"));
}

TEST(EngineFaults, ClosedConnectionFailsEveryWriteThenGivesUpWith21)
{
    // The peer closes the connection after three media messages: the sequence header and two
    // frames.
    auto server = FakeRtmpServer::start({FakeRtmpServer::Mode::CloseAfterMedia, 3});
    ASSERT_TRUE(server);
    LogSink log;
    auto engine = makeEngine(log);
    ASSERT_EQ(engine->InitOutMedia(server->url().c_str(), QZ_OUT_FMT_RTMP, QZ_HAVE_AV, qosOf(1), nullptr), 0u);
    const auto& clip = smallClip();
    SVideoParamContext video = videoContext(clip);
    SAudioParamContext audio = audioContext();
    // Audio is declared as well, so video only waits and the header goes out at the audio init.
    ASSERT_EQ(engine->InitVideoStream(&video), QZ_ERR_HEADER_WAITING);
    ASSERT_EQ(engine->InitAudioStream(&audio), 0u);

    // This read resets the counters, so the final videoSendFrameRate counts only this loop's
    // accepted writes.
    QZStatistics ignored;
    engine->GetOption(QZ_MEDIA_OPTION_STATISTICS, &ignored);
    size_t accepted = 0, failed = 0, gaveUp = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // The loop runs until five give-up answers, or twenty seconds pass. Frames cycle through the
    // clip with timestamps 50 ms apart.
    for (size_t i = 0; gaveUp < 5 && Clock::now() < deadline; ++i) {
        const auto& f = clip.video[i % clip.video.size()];
        const uint32_t r = engine->VideoAvcStreaming(f.data.data(), static_cast<int>(f.data.size()),
                                                     static_cast<int64_t>(i) * 50, 0, false, nullptr, nullptr);
        if (r == 0) {
            // Results must follow a strict order: accepted writes first, then plain failures (1),
            // then only QZ_ERR_SENDER_GAVE_UP.
            ASSERT_EQ(failed, 0u) << "a write was accepted after one failed";
            ++accepted;
            if (accepted == 2) {  // sequence header and two frames: the peer closes now
                ASSERT_TRUE(server->waitForConnectionEnd(1, std::chrono::seconds(5)));
            }
        } else if (r == 1) {
            ASSERT_EQ(gaveUp, 0u);
            ++failed;
        } else {
            ASSERT_EQ(r, QZ_ERR_SENDER_GAVE_UP);
            ++gaveUp;
        }
    }
    // Exactly 51 failed writes come before the sender gives up. After that, audio gets the same
    // give-up answer.
    EXPECT_EQ(failed, 51u) << "51 failed writes, then the sender gives up";
    EXPECT_EQ(gaveUp, 5u);
    EXPECT_EQ(engine->AudioAvcStreaming(clip.audio[1].data.data(), static_cast<int>(clip.audio[1].data.size()), 9999),
              QZ_ERR_SENDER_GAVE_UP);
    EXPECT_TRUE(log.contains("RTMPSendImpl -> rtmp_sender_write_video_frame iErrTimes"));

    QZStatistics stats;
    engine->GetOption(QZ_MEDIA_OPTION_STATISTICS, &stats);
    EXPECT_EQ(stats.videoSendFrameRate, accepted) << "failed writes are not counted as sent";
    // With the socket closed, the TCP congestion window figure stays at 0.
    EXPECT_EQ(stats.tcpi_snd_cwnd, 0u) << "no figures from a closed socket";
    EXPECT_EQ(engine->UnitOutMedia(), 0u);
}

TEST(EngineFaults, SlowReaderDelaysButLosesNothing)
{
    // The third field is handed to the slow-reading mode as it is.
    auto server = FakeRtmpServer::start({FakeRtmpServer::Mode::SlowReader, 0, 400 * 1024});
    ASSERT_TRUE(server);
    LogSink log;
    auto engine = makeEngine(log);
    ASSERT_EQ(engine->InitOutMedia(server->url().c_str(), QZ_OUT_FMT_RTMP, QZ_HAVE_VIDEO, qosOf(1), nullptr), 0u);
    // A larger three-second 640x360 clip is used here in place of smallClip.
    const auto& clip = trv::test::EncodedClip::get(640, 360, 20, 3.0);
    ASSERT_TRUE(clip.error.empty()) << clip.error;
    SVideoParamContext video = videoContext(clip);
    ASSERT_EQ(engine->InitVideoStream(&video), 0u);
    const auto results = pushClip(*engine, clip, true, false, false);
    for (auto r : results.video)
        EXPECT_EQ(r, 0u);
    // Sequence header plus every frame arrives.
    EXPECT_TRUE(server->waitForMediaMessages(clip.video.size() + 1, std::chrono::seconds(20)));
    QZStatistics stats;
    engine->GetOption(QZ_MEDIA_OPTION_STATISTICS, &stats);
    // Every frame counts as sent, since no write failed even though the peer read slowly.
    EXPECT_EQ(stats.videoSendFrameRate, clip.video.size());
    EXPECT_EQ(engine->UnitOutMedia(), 0u);
}

TEST(EngineFaults, EmptyAndOversizedAacFramesNeverReachTheWire)
{
    auto server = FakeRtmpServer::start({FakeRtmpServer::Mode::Accept});
    ASSERT_TRUE(server);
    LogSink log;
    auto engine = makeEngine(log);
    ASSERT_EQ(engine->InitOutMedia(server->url().c_str(), QZ_OUT_FMT_RTMP, QZ_HAVE_AUDIO, qosOf(0), nullptr), 0u);
    SAudioParamContext audio = audioContext();
    ASSERT_EQ(engine->InitAudioStream(&audio), 0u);
    const auto& clip = smallClip();
    // The 8192- and 20000-byte buffers are over the limit, while 8191 bytes, in the next block, is
    // the largest accepted size.
    const std::vector<uint8_t> big(8192, 0x11);
    const std::vector<uint8_t> huge(20000, 0x22);
    EXPECT_EQ(engine->AudioAvcStreaming(clip.audio[0].data.data(), static_cast<int>(clip.audio[0].data.size()), 0), 0u);
    // A zero-length frame and a null pointer both answer 0, yet neither produces a message.
    EXPECT_EQ(engine->AudioAvcStreaming(clip.audio[1].data.data(), 0, 23), 0u);
    EXPECT_EQ(engine->AudioAvcStreaming(nullptr, 10, 23), 0u);
    // Oversized frames are refused with 1 and also produce no message.
    EXPECT_EQ(engine->AudioAvcStreaming(big.data(), static_cast<int>(big.size()), 23), 1u);
    EXPECT_EQ(engine->AudioAvcStreaming(huge.data(), static_cast<int>(huge.size()), 23), 1u);
    const std::vector<uint8_t> largest(8191, 0x33);
    EXPECT_EQ(engine->AudioAvcStreaming(largest.data(), static_cast<int>(largest.size()), 46), 0u);
    EXPECT_EQ(engine->AudioAvcStreaming(clip.audio[1].data.data(), static_cast<int>(clip.audio[1].data.size()), 69), 0u);
    // Three messages should arrive: the first clip entry, the 8191-byte frame and the final clip
    // frame.
    ASSERT_TRUE(server->waitForMediaMessages(3, std::chrono::seconds(5)));
    std::vector<std::vector<uint8_t>> bodies;
    // RTMP message type 8 carries audio, so only audio bodies are collected.
    for (const auto& m : server->messages())
        if (m.type == 8)
            bodies.push_back(m.body);
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(bodies[0], (std::vector<uint8_t>{0xAF, 0x00, 0x12, 0x08}));
    // Each audio body has two prefix bytes ahead of the payload, so 8191 payload bytes give a
    // 8193-byte body.
    EXPECT_EQ(bodies[1].size(), 8191u + 2u);
    EXPECT_EQ(bodies[1][0], 0xAF);
    // The last body must be the two prefix bytes followed by the frame, byte for byte.
    std::vector<uint8_t> expected(2 + clip.audio[1].data.size());
    expected[0] = 0xAF;
    expected[1] = 0x01;
    std::copy(clip.audio[1].data.begin(), clip.audio[1].data.end(), expected.begin() + 2);
    EXPECT_EQ(bodies[2], expected);
    EXPECT_EQ(engine->UnitOutMedia(), 0u);
}

TEST(EngineFaults, QosContextSurvivesRebuildAndCloseDuringUse)
{
    auto server = FakeRtmpServer::start({FakeRtmpServer::Mode::Accept});
    ASSERT_TRUE(server);
    LogSink log;
    std::atomic<int> qosCalls{0};
    // The callback only counts QoS reports, and it runs on whichever thread the engine uses.
    auto engine = makeEngine(log, [&](uint32_t, uint32_t, uint32_t, uint32_t) { ++qosCalls; });
    ASSERT_EQ(engine->InitOutMedia(server->url().c_str(), QZ_OUT_FMT_RTMP, QZ_HAVE_VIDEO, qosOf(1), nullptr), 0u);
    const auto& clip = smallClip();
    SVideoParamContext video = videoContext(clip);
    ASSERT_EQ(engine->InitVideoStream(&video), 0u);

    // A raw pointer is captured by value. The owning unique_ptr stays alive past the group wait,
    // so no block outlives the engine.
    IMediaLiveStream* e = engine.get();
    std::atomic<bool> stop{false};
    auto group = dispatch_group_create();
    auto sendQueue = dispatch_queue_create("com.zembrix.test.send");
    auto statsQueue = dispatch_queue_create("com.zembrix.test.stats");
    auto encodeQueue = dispatch_queue_create("com.zembrix.test.encode");
    // Three queues work at once: one sends 300 frames, one reads statistics, and one rebuilds and
    // queries the QoS context. The sender sets stop when it finishes, and that ends the other two
    // loops.
    dispatch_group_async(group, sendQueue, [&, e] {
        for (int i = 0; i < 300; ++i) {
            const auto& f = clip.video[static_cast<size_t>(i) % clip.video.size()];
            e->VideoAvcStreaming(f.data.data(), static_cast<int>(f.data.size()), i * 50, 0, false, nullptr, nullptr);
            e->GetNetworkSleepTime();
        }
        stop = true;
    });
    dispatch_group_async(group, statsQueue, [&, e] {
        while (!stop) {
            QZStatistics s;
            e->GetOption(QZ_MEDIA_OPTION_STATISTICS, &s);
        }
    });
    dispatch_group_async(group, encodeQueue, [&, e] {
        int round = 0;
        while (!stop) {
            e->SetOption(QZ_MEDIA_OPTION_QOS_REOPEN, nullptr, false);
            // The rebuild's third argument alternates between false and true on every round.
            e->SetOption(QZ_MEDIA_OPTION_QOS_REBUILD, nullptr, (round & 1) != 0);
            e->VideoDetectNeedSkip();
            if (++round == 50)
                e->ReleaseVideoStream();  // closes the QoS context while the others use it
        }
    });
    // Zero means all three blocks finished inside sixty seconds. A hang or deadlock would show up
    // here as a timeout.
    EXPECT_EQ(dispatch_group_wait(group, dispatch_time(DISPATCH_TIME_NOW, 60 * NSEC_PER_SEC)), 0);
    EXPECT_EQ(engine->UnitOutMedia(), 0u);
}

} // namespace
