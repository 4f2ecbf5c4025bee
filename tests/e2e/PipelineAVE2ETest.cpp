// Both pipeline managers into one push: sample buffers and PCM captured side by side go through
// the send loop and the engine to nginx; the recording carries both streams, interleaved, with
// timestamps that never go back.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <future>
#include <thread>

#include "E2EConfig.h"
#include "LiveStreaming/src/nMediaLiveStreaming.h"
#include "QZCommon/QZAudioParaCtxConfiguration.h"
#include "QZCommon/QZVideoParaCtxConfiguration.h"
#include "TRVCoder/TRVAVBaseTimer.h"
#include "TRVCoder/TRVAVSendManager.h"
#include "TRVCoder/TRVAudioCESManager.h"
#include "TRVCoder/TRVVideoCESManager.h"
#include "tests/support/h264/TestPictures.h"
#include "tests/support/rtmp/Ffprobe.h"
#include "tests/support/rtmp/RtmpTestServer.h"
#include "tests/support/EventWait.h"
#include "tests/support/WallClock.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kDuration = 2500ms;
constexpr auto kVideoInterval = 50ms;  // the preset's 20 fps
constexpr double kAudioBlockMs = 1024.0 * 1000.0 / 44100.0;
constexpr int kWidth = 360;            // preset 3, portrait
constexpr int kHeight = 640;

std::vector<uint8_t> toneBlock(size_t index) {
    std::vector<uint8_t> block(2048);
    for (size_t i = 0; i < 1024; ++i) {
        const double t = static_cast<double>(index * 1024 + i) / 44100.0;
        const auto v = static_cast<int16_t>(std::lround(12000.0 * std::sin(2.0 * M_PI * 440.0 * t)));
        block[2 * i] = static_cast<uint8_t>(v & 0xFF);
        block[2 * i + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
    }
    return block;
}

template <typename Stop>
bool stopAndWait(Stop stop) {
    std::promise<void> done;
    stop([&] { done.set_value(); });
    return done.get_future().wait_for(10s) == std::future_status::ready;
}

TEST(PipelineAVE2E, AudioAndVideoAreRecordedInterleavedWithMonotonicTimestamps) {
    const auto server = trv::test::RtmpTestServer::fromFixture();
    ASSERT_TRUE(server) << "the nginx_rtmp fixture is not running";
    const std::string stream = trv::test::UniqueStreamName("pipeline_av");

    std::unique_ptr<IMediaLiveStream> engine;
    ASSERT_EQ(CreateMediaLiveStream(engine, [](int, const std::string&) {}, nullptr), QZ_OK);
    std::string peer;
    ASSERT_EQ(engine->InitOutMedia(server->publishUrl(stream).c_str(), QZ_OUT_FMT_RTMP, QZ_HAVE_AV, QosControlMessage{},
                                   &peer),
              QZ_OK);

    TRVAVSendManager::destoryInstance();
    auto sender = TRVAVSendManager::shareInstance();
    auto timer = TRVAVBaseTimer::shareInstance();
    // The default push: hardware encoders for both media, B-frames on.
    auto video = TRVVideoCESManager::initWithVideoConfiguration(QZVideoParaCtxConfiguration::defaultVideoConfiguration(3), true);
    auto audio = TRVAudioCESManager::initWithAudioEncode(true, *QZAudioParaCtxConfiguration::defaultAudioConfiguration());
    ASSERT_TRUE(video && audio);
    std::promise<void> live;
    std::atomic<int> starts{0};
    std::atomic<int> waits{0};
    auto started = [&] {
        if (starts++ == 0) live.set_value();
    };
    video->setStartHandler(started);
    audio->setStartHandler(started);
    video->setHeadWaitingHandler([&] { ++waits; });
    audio->setHeadWaitingHandler([&] { ++waits; });

    timer->startLiving();
    audio->startAudioLiveStream(engine.get());
    video->startVideoLiveStream(engine.get());
    sender->startAVLiveStream(engine.get(), trv::test::MakeE2EStreamConfig(2));

    // One capture schedule for both media, at their own pace.
    const auto begin = std::chrono::steady_clock::now();
    int frames = 0;
    size_t blocks = 0;
    for (;;) {
        const auto nextVideo = begin + frames * kVideoInterval;
        const auto nextAudio = begin + std::chrono::microseconds(static_cast<int64_t>(blocks * kAudioBlockMs * 1000.0));
        const auto next = std::min(nextVideo, nextAudio);
        if (next - begin >= kDuration) break;
        std::this_thread::sleep_until(next);
        if (next == nextAudio) {
            const auto block = toneBlock(blocks++);
            audio->inputRecordData(block.data(), static_cast<uint32_t>(block.size()));
        } else {
            video->captureSampleBuffer(
                trv::test::MakeTestSampleBuffer(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, kWidth, kHeight, frames, 0));
            ++frames;
        }
    }
    ASSERT_EQ(live.get_future().wait_for(trv::test::eventWait(5s)), std::future_status::ready) << "the engine never went live";
    EXPECT_EQ(starts.load(), 1) << "one stream waits for the other, which then goes live";
    EXPECT_EQ(waits.load(), 1);

    ASSERT_TRUE(stopAndWait([&](auto done) { video->stopVideoLiveStream(done); }));
    ASSERT_TRUE(stopAndWait([&](auto done) { audio->stopAudioLiveStream(done); }));
    ASSERT_TRUE(stopAndWait([&](auto done) { sender->stopAVLiveStream(done); }));
    timer->stopLiving();
    engine->UnitOutMedia();
    DestroyMediaLiveStream(engine);
    video.reset();
    audio.reset();
    TRVAVSendManager::destoryInstance();

    ASSERT_TRUE(server->waitForRecording(stream, 15s));
    const std::string path = server->recordPath(stream);
    const auto probe = trv::test::Ffprobe(path);
    ASSERT_TRUE(probe.ok) << probe.error;
    const auto* v = probe.stream("video");
    const auto* a = probe.stream("audio");
    ASSERT_NE(v, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(v->codecName, "h264");
    EXPECT_EQ(v->width, kWidth);
    EXPECT_EQ(v->height, kHeight);
    EXPECT_EQ(a->codecName, "aac");
    EXPECT_EQ(a->profile, "LC");
    EXPECT_EQ(a->sampleRate, 44100);
    EXPECT_EQ(a->channels, 1);

    // In file order the decode stamps of both streams together never go back, and the streams
    // take turns rather than following one another.
    size_t videoPackets = 0;
    size_t audioPackets = 0;
    size_t turns = 0;
    int64_t lastDts = -1;
    int lastStream = -1;
    int64_t lastVideo = 0;
    int64_t lastAudio = 0;
    for (const auto& packet : probe.packets) {
        EXPECT_GE(packet.dts, lastDts) << "packet of stream " << packet.streamIndex;
        lastDts = packet.dts;
        if (lastStream >= 0 && packet.streamIndex != lastStream) ++turns;
        lastStream = packet.streamIndex;
        if (packet.streamIndex == v->index) {
            ++videoPackets;
            lastVideo = packet.dts;
        } else if (packet.streamIndex == a->index) {
            ++audioPackets;
            lastAudio = packet.dts;
        }
    }
    EXPECT_GE(videoPackets, static_cast<size_t>(frames - 8));
    // Audio captured after the last picture the encoder gave out waits for video in the send loop
    // and goes with the stop: the encoder's look-ahead (B-frames) of audio, a few hundred ms.
    EXPECT_GE(audioPackets, blocks - 20);
    // How evenly they take turns follows the encoders' speed against the capture clock.
    EXPECT_GT(turns, trv::test::ratesAreMeaningful() ? videoPackets : videoPackets / 2);
    EXPECT_LT(std::llabs(lastVideo - lastAudio), 400) << "both streams end together";
    EXPECT_EQ(trv::test::FfmpegDecodeErrors(path), "");
}

}  // namespace
