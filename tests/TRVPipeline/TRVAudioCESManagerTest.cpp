// The audio pipeline manager: PCM in, decodable AAC at the engine through the send loop (both
// encoders), the engine's answers to the audio stream initialisation, an encoder that keeps
// failing, and the stop that waits for an encode pass in flight.

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "PipelineConfig.h"
#include "PipelineTestSupport.h"
#include "QZCommon/QZAudioParaCtxConfiguration.h"
#include "TRVCoder/TRVAVBaseTimer.h"
#include "TRVCoder/TRVAVSendManager.h"
#include "TRVCoder/TRVAudioCESManager.h"
#include "TRVCoder/TRVMonitorDataTransfer.h"
#include "tests/TRVAudioCoder/AacTestSupport.h"

namespace {

using trv::test::EngineCall;
using namespace std::chrono_literals;

// Each test gets fresh send-manager and monitor singletons, a running base timer, a new recording
// engine and a log waiter. TearDown undoes them in the reverse order, so no counts or stream state
// carry over into the next test.
class AudioCESManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The singletons are destroyed before use, so each test gets them back without the
        // previous test's counters or stream.
        TRVAVSendManager::destoryInstance();
        TRVMonitorDataTransfer::destoryInstance();
        TRVAVBaseTimer::shareInstance()->startLiving();
        engine = std::make_unique<trv::test::RecordingEngine>();
        log = trv::test::LogWaiter::install();
    }
    void TearDown() override {
        // Held calls are let go before the stop. A stop waits for the encode pass in flight, so
        // with the engine still holding that pass's call it could not complete within its five
        // seconds.
        engine->holdCalls(false);
        if (manager) stopManager();
        // The send manager reports its stop only through the callback; the bounded wait keeps a
        // stop that never completes from hanging the run.
        std::promise<void> done;
        TRVAVSendManager::shareInstance()->stopAVLiveStream([&] { done.set_value(); });
        done.get_future().wait_for(5s);
        TRVAVSendManager::destoryInstance();
        TRVAVBaseTimer::shareInstance()->stopLiving();
        trv::test::LogWaiter::uninstall(log);
    }
    // Only the channel count differs from the default audio configuration; `hardware` selects the
    // encoder that encodeManager later reports. The two handlers count how often the manager
    // announces a started stream or a waiting header.
    void make(bool hardware, int64_t channels = 1) {
        auto config = QZAudioParaCtxConfiguration::defaultAudioConfiguration();
        config->numOfChannels = channels;
        manager = TRVAudioCESManager::initWithAudioEncode(hardware, *config);
        ASSERT_TRUE(manager);
        manager->setStartHandler([this] { ++started; });
        manager->setHeadWaitingHandler([this] { ++headWaiting; });
    }
    // The send loop is started on the recording engine before the manager, so encoded units have a
    // running send manager to pass through.
    void startPush() {
        TRVAVSendManager::shareInstance()->startAVLiveStream(engine.get(), trv::test::MakeLiveStreamingConfig(0));
        manager->startAudioLiveStream(engine.get());
    }
    // True when the stop's completion arrives within 5 s.
    bool stopManager() {
        std::promise<void> done;
        manager->stopAudioLiveStream([&] { done.set_value(); });
        return done.get_future().wait_for(5s) == std::future_status::ready;
    }

    std::unique_ptr<trv::test::RecordingEngine> engine;
    std::shared_ptr<TRVAudioCESManager> manager;
    std::shared_ptr<trv::test::LogWaiter> log;
    // Atomic because the handlers are set on the manager and may be called from its threads.
    std::atomic<int> started{0};
    std::atomic<int> headWaiting{0};
};

// The parameter is make's `hardware` flag; the instantiation names false "software" and true
// "converter".
class AudioCESManagerEncoders : public AudioCESManagerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AudioCESManagerEncoders, PcmReachesTheEngineAsAacThatDecodesCleanly) {
    make(GetParam());
    EXPECT_EQ(manager->encodeManager()->isUseHwEncoder(), GetParam());
    startPush();
    const size_t blocks = 50;
    // Each block is 1024 mono 16-bit samples, 2048 bytes; block i covers bytes 2048*i up to
    // 2048*(i+1). For example, block 3 is bytes 6144..8191 of the sine.
    const auto pcm = trv::test::sinePCM(blocks * 1024);
    std::vector<uint8_t> buffer(2048);
    for (size_t i = 0; i < blocks; ++i) {
        std::copy(pcm.begin() + 2048 * i, pcm.begin() + 2048 * (i + 1), buffer.begin());
        manager->inputRecordData(buffer.data(), static_cast<uint32_t>(buffer.size()));
        // The block was copied before the call returned: scribbling over it changes nothing.
        std::fill(buffer.begin(), buffer.end(), 0x5A);
    }
    // One engine audio call per block, 50 in all, counting the empty one.
    ASSERT_TRUE(engine->waitForCalls(EngineCall::Audio, blocks));

    // Fifty blocks in a single push still initialise the engine's audio stream only once.
    const auto inits = engine->audioInits();
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_EQ(inits[0].sample_rate, 44100);
    EXPECT_EQ(inits[0].channels, 1);
    EXPECT_EQ(inits[0].bitrate, 64000);
    EXPECT_EQ(inits[0].nb_samples, 1024) << "the engine's default is kept";
    EXPECT_EQ(started.load(), 1);
    EXPECT_GT(engine->audioEncodeTimes(), 0u);

    std::vector<std::vector<uint8_t>> units;
    int64_t last = -1;
    for (const auto& call : engine->calls()) {
        if (call.kind != EngineCall::Audio) continue;
        // Fed back to back, many blocks fall into one millisecond: each unit still gets a later stamp.
        EXPECT_GT(call.timestamp, last);
        last = call.timestamp;
        if (!call.data.empty()) units.push_back(call.data);
    }
    // 50 calls, one of them empty, leave 49 units. Decoding them must give 49*1024 = 50176 samples
    // with no errors.
    ASSERT_EQ(units.size(), blocks - 1) << "one empty unit while the codec warms up";
    const auto decoded = trv::test::decodeAAC(units, trv::test::engineAacConfig());
    EXPECT_EQ(decoded.errors, 0);
    EXPECT_EQ(decoded.samples.size(), (blocks - 1) * 1024);
    // Above 15 dB the decoded signal is taken as the sine that went in, not as noise or a shifted
    // copy.
    EXPECT_GT(trv::test::snrDb(decoded.samples, pcm, 1024, 2048, (blocks - 3) * 1024), 15.0);

    // The next push of the same manager initialises the engine's audio stream again.
    ASSERT_TRUE(stopManager());
    // The send manager is still running from startPush, so only the manager is started again. That
    // second start makes the second stream initialisation and the second start-handler call.
    manager->startAudioLiveStream(engine.get());
    manager->inputRecordData(buffer.data(), static_cast<uint32_t>(buffer.size()));
    // 51 counts the first push's 50 calls plus this block.
    ASSERT_TRUE(engine->waitForCalls(EngineCall::Audio, blocks + 1));  // sent after the stream was initialised
    EXPECT_EQ(engine->audioInits().size(), 2u);
    EXPECT_EQ(started.load(), 2);
}

INSTANTIATE_TEST_SUITE_P(Encoders, AudioCESManagerEncoders, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "converter" : "software"; });

TEST_F(AudioCESManagerTest, EngineAnswersToTheStreamInitialisation) {
    struct Case {
        uint32_t answer;
        int started, headWaiting;
        size_t errors;
    };
    // Each case gives the engine's answer to the audio init, the expected start and header-waiting
    // handler counts, and how many errors are raised. Only QZ_ERR_STREAM_INIT raises one.
    const Case cases[] = {{QZ_OK, 1, 0, 0}, {QZ_ERR_HEADER_WAITING, 0, 1, 0}, {QZ_ERR_STREAM_INIT, 0, 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // Each case rebuilds the fixture inside this one test. On the first pass `manager` is
        // still null, so TearDown stops nothing.
        TearDown();
        SetUp();
        // These counters are fixture members that SetUp leaves alone, hence the reset by hand.
        started = 0;
        headWaiting = 0;
        trv::test::ErrorRecorder errors;
        engine->initAudioResult = c.answer;
        make(false);
        startPush();
        const std::vector<uint8_t> block(2048, 0);
        for (int i = 0; i < 4; ++i) manager->inputRecordData(block.data(), 2048);
        // Four audio calls arrive whatever the init answer was, so a failed or waiting init does
        // not end the send loop.
        ASSERT_TRUE(engine->waitForCalls(EngineCall::Audio, 4)) << "the loop goes on after any answer";
        EXPECT_EQ(started.load(), c.started);
        EXPECT_EQ(headWaiting.load(), c.headWaiting);
        const auto raised = errors.errors();
        ASSERT_EQ(raised.size(), c.errors);
        if (c.errors) {
            EXPECT_EQ(raised[0].code, 17);
            EXPECT_EQ(raised[0].description, "音频流推流初始化出错");
        }
    }
}

TEST_F(AudioCESManagerTest, AnEncoderFailingSixTimesRaisesAudioPushError) {
    trv::test::ErrorRecorder errors;
    // Six blocks feed six failing encode passes, and exactly one error with code 19 is expected
    // from them.
    make(false, 7);  // the software encoder cannot set up seven channels
    startPush();
    const std::vector<uint8_t> block(2048, 0);
    for (int i = 0; i < 6; ++i) manager->inputRecordData(block.data(), 2048);
    ASSERT_TRUE(errors.waitFor(1));
    const auto raised = errors.errors();
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].code, 19);
    EXPECT_EQ(raised[0].description, "音频流推流出错");
}

TEST_F(AudioCESManagerTest, StopWaitsForTheEncodePassInFlight) {
    make(false);
    // Calls are held and the send manager is never started. The first held call is the InitAudio
    // made by the encode pass that the block below triggers.
    engine->holdCalls(true);
    manager->startAudioLiveStream(engine.get());
    const std::vector<uint8_t> block(2048, 0);
    manager->inputRecordData(block.data(), 2048);
    const auto init = engine->awaitHeldCall();
    ASSERT_TRUE(init);
    ASSERT_EQ(init->kind, EngineCall::InitAudio);

    std::promise<void> stopped;
    // stop answers true and clears isRecording at once, but its completion must not come while the
    // pass is still blocked in the engine. The 50 ms timeout checks that.
    EXPECT_TRUE(manager->stopAudioLiveStream([&] { stopped.set_value(); }));
    EXPECT_FALSE(manager->isRecording());
    auto future = stopped.get_future();
    EXPECT_EQ(future.wait_for(50ms), std::future_status::timeout);
    // Releasing the held init lets the pass finish. Only then does the completion come, after
    // exactly one encode.
    engine->release();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(engine->audioEncodeTimes(), 1u) << "the pass in flight finished before the completion";

    // Nothing is taken after the stop; a stop of the idle manager answers false and still completes.
    manager->inputRecordData(block.data(), 2048);
    std::promise<void> again;
    EXPECT_FALSE(manager->stopAudioLiveStream([&] { again.set_value(); }));
    EXPECT_EQ(again.get_future().wait_for(0s), std::future_status::ready);
    EXPECT_TRUE(log->waitFor("音频直播尚未开始，或者已经结束，此次结束直播无效"));
    EXPECT_EQ(engine->audioInits().size(), 1u);
    // With `manager` reset, TearDown skips stopManager for the already stopped manager.
    manager.reset();
}

TEST_F(AudioCESManagerTest, OnlyARecordingManagerTakesBlocks) {
    make(false);
    auto monitor = TRVMonitorDataTransfer::shareInstance();
    const std::vector<uint8_t> block(2048, 0);
    // A block given before any start is not counted. monitorData closes the second, and back() is
    // that second's capture count, 0 here and 1 once recording.
    manager->inputRecordData(block.data(), 2048);
    monitor->monitorData();
    EXPECT_EQ(monitor->window().audioCapture.back(), 0);

    startPush();
    // Starting again while already pushing is answered with the log line awaited below, and the
    // next block is counted once.
    manager->startAudioLiveStream(engine.get());
    EXPECT_TRUE(log->waitFor("音频正在推流中"));
    manager->inputRecordData(block.data(), 2048);
    monitor->monitorData();
    EXPECT_EQ(monitor->window().audioCapture.back(), 1);
}

}  // namespace
