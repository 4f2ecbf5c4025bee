// PCM through the audio pipeline manager, the send loop and the push engine to nginx, for both
// AAC encoders; the recording is read back with ffprobe and decoded with ffmpeg.

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <thread>

#include "E2EConfig.h"
#include "LiveStreaming/src/nMediaLiveStreaming.h"
#include "QZCommon/QZAudioParaCtxConfiguration.h"
#include "TRVCoder/TRVAVBaseTimer.h"
#include "TRVCoder/TRVAVSendManager.h"
#include "TRVCoder/TRVAudioCESManager.h"
#include "tests/support/rtmp/Ffprobe.h"
#include "tests/support/rtmp/RtmpTestServer.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kBlocks = 100;            // 2048-byte blocks: 1024 samples, 23.2 ms each
constexpr double kBlockMs = 1024.0 * 1000.0 / 44100.0;

std::vector<uint8_t> toneBlock(size_t index) {
    std::vector<uint8_t> block(2048);
    for (size_t i = 0; i < 1024; ++i) {
        const double t = static_cast<double>(index * 1024 + i) / 44100.0;
        const auto v = static_cast<int16_t>(std::lround(12000.0 * std::sin(2.0 * M_PI * 523.25 * t)));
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

class PipelineAudioE2E : public ::testing::TestWithParam<bool> {};

TEST_P(PipelineAudioE2E, PcmIsRecordedAsAacLcMonoOfTheFedDuration) {
    const auto server = trv::test::RtmpTestServer::fromFixture();
    ASSERT_TRUE(server) << "the nginx_rtmp fixture is not running";
    const std::string stream = trv::test::UniqueStreamName(GetParam() ? "pipeline_audio_hw" : "pipeline_audio_sw");

    std::unique_ptr<IMediaLiveStream> engine;
    ASSERT_EQ(CreateMediaLiveStream(engine, [](int, const std::string&) {}, nullptr), QZ_OK);
    std::string peer;
    ASSERT_EQ(engine->InitOutMedia(server->publishUrl(stream).c_str(), QZ_OUT_FMT_RTMP, QZ_HAVE_AUDIO,
                                   QosControlMessage{}, &peer),
              QZ_OK);

    TRVAVSendManager::destoryInstance();
    auto sender = TRVAVSendManager::shareInstance();
    auto timer = TRVAVBaseTimer::shareInstance();
    auto manager = TRVAudioCESManager::initWithAudioEncode(GetParam(), *QZAudioParaCtxConfiguration::defaultAudioConfiguration());
    ASSERT_TRUE(manager);
    std::promise<void> live;
    manager->setStartHandler([&] { live.set_value(); });

    timer->startLiving();
    manager->startAudioLiveStream(engine.get());
    sender->startAVLiveStream(engine.get(), trv::test::MakeE2EStreamConfig(0));
    // Fed at the pace of capture: the stamps come from the capture clock.
    const auto begin = std::chrono::steady_clock::now();
    for (size_t i = 0; i < kBlocks; ++i) {
        std::this_thread::sleep_until(begin + std::chrono::microseconds(static_cast<int64_t>(i * kBlockMs * 1000.0)));
        const auto block = toneBlock(i);
        manager->inputRecordData(block.data(), static_cast<uint32_t>(block.size()));
    }
    ASSERT_EQ(live.get_future().wait_for(5s), std::future_status::ready) << "the engine never went live";

    ASSERT_TRUE(stopAndWait([&](auto done) { manager->stopAudioLiveStream(done); }));
    // The send loop works off what is queued (bounded wait; nothing signals an empty queue).
    for (int i = 0; i < 500 && sender->getAudioBufferQueueCount() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sender->getAudioBufferQueueCount(), 0);
    ASSERT_TRUE(stopAndWait([&](auto done) { sender->stopAVLiveStream(done); }));
    timer->stopLiving();
    engine->UnitOutMedia();
    DestroyMediaLiveStream(engine);
    TRVAVSendManager::destoryInstance();

    ASSERT_TRUE(server->waitForRecording(stream, 15s));
    const std::string path = server->recordPath(stream);
    const auto probe = trv::test::Ffprobe(path);
    ASSERT_TRUE(probe.ok) << probe.error;
    EXPECT_EQ(probe.stream("video"), nullptr);
    const auto* audio = probe.stream("audio");
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->codecName, "aac");
    EXPECT_EQ(audio->profile, "LC");
    EXPECT_EQ(audio->sampleRate, 44100);
    EXPECT_EQ(audio->channels, 1);

    // One empty unit while the codec warms up; the first unit's place goes to the sequence header.
    // The unit the send loop has taken but not yet written when the stop comes may be dropped.
    const auto packets = probe.packetsOf(audio->index);
    EXPECT_LE(packets.size(), kBlocks - 2);
    EXPECT_GE(packets.size(), kBlocks - 3);
    ASSERT_GE(packets.size(), 2u);
    for (size_t i = 1; i < packets.size(); ++i) EXPECT_GE(packets[i].dts, packets[i - 1].dts) << "packet " << i;
    const double span = static_cast<double>(packets.back().pts - packets.front().pts);
    EXPECT_NEAR(span, (packets.size() - 1) * kBlockMs, 120.0);
    EXPECT_EQ(trv::test::FfmpegDecodeErrors(path), "");
}

INSTANTIATE_TEST_SUITE_P(Encoders, PipelineAudioE2E, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "converter" : "software"; });

}  // namespace
