// The send loop against a recording engine: interleaving thresholds, GOP drops, pacing and the
// pause before a refused frame is offered again, the give-up escalation, the stop that waits for
// an engine call in flight, and background and single-medium pushes.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <string>

#include "PipelineConfig.h"
#include "PipelineTestSupport.h"
#include "Platform/Foundation/NSNotificationCenter.h"
#include "Platform/UIKit/UIApplication.h"
#include "TRVCoder/TRVAVSendManager.h"
#include "TRVCoder/TRVMonitorDataTransfer.h"

namespace {

using trv::test::EngineCall;
using trv::test::MakeLiveStreamingConfig;
using namespace std::chrono_literals;

std::shared_ptr<TRVAudioFrame> audioFrame(uint64_t timestamp) {
    auto frame = std::make_shared<TRVAudioFrame>();
    frame->timestamp = timestamp;
    frame->data = {0x21, 0x10, 0x04};
    return frame;
}

std::shared_ptr<TRVVideoFrame> videoFrame(uint64_t timestamp, bool key) {
    auto frame = std::make_shared<TRVVideoFrame>();
    frame->timestamp = timestamp;
    frame->isKeyFrame = key;
    frame->data = {0, 0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41), 0x88};
    return frame;
}

class SendManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        TRVAVSendManager::destoryInstance();
        TRVMonitorDataTransfer::destoryInstance();
        manager = TRVAVSendManager::shareInstance();
        engine = std::make_unique<trv::test::RecordingEngine>();
        log = trv::test::LogWaiter::install();
    }
    void TearDown() override {
        engine->holdCalls(false);
        stop();
        TRVAVSendManager::destoryInstance();
        trv::test::LogWaiter::uninstall(log);
    }
    void start(int32_t type, bool syncTimestamp = false) {
        manager->startAVLiveStream(engine.get(), MakeLiveStreamingConfig(type, syncTimestamp));
    }
    bool stop() {
        std::promise<void> done;
        manager->stopAVLiveStream([&] { done.set_value(); });
        return done.get_future().wait_for(5s) == std::future_status::ready;
    }
    // Freezes the loop inside the engine on an audio frame stamped 0, with the video frames queued
    // behind it; returns once the test may fill the audio queue for the next pass.
    void holdOnGate(const std::vector<std::shared_ptr<TRVVideoFrame>>& video) {
        engine->holdCalls(true);
        start(2);
        for (const auto& frame : video) manager->sendVideo(frame);
        manager->sendAudio(audioFrame(0));
        const auto gate = engine->awaitHeldCall();
        ASSERT_TRUE(gate);
        ASSERT_EQ(gate->kind, EngineCall::Audio);
        ASSERT_EQ(gate->timestamp, 0);
    }

    std::unique_ptr<trv::test::RecordingEngine> engine;
    std::shared_ptr<TRVAVSendManager> manager;
    std::shared_ptr<trv::test::LogWaiter> log;
};

TEST_F(SendManagerTest, InterleavesByStampUntilABacklogThenWorksItOff) {
    struct Case {
        const char* what;
        int audioCount;
        int videoCount;
        int64_t audioLead;  // audio head stamp minus video head stamp
        enum { Audio, Video, DropVideo } next;
    };
    const Case cases[] = {
        {"equal stamps: audio first", 5, 1, 0, Case::Audio},
        {"at the limits, audio ahead: video", 179, 13, 10, Case::Video},
        {"audio behind: audio", 179, 13, -10, Case::Audio},
        {"audio backlog, audio ahead: video, in stamp order", 180, 13, 10, Case::Video},
        {"video backlog, audio ahead: video, in stamp order", 5, 14, 10, Case::Video},
        {"audio backlog, audio behind: audio", 180, 13, -10, Case::Audio},
        {"backlog, audio ahead by 250: video, in stamp order", 180, 1, 250, Case::Video},
        {"backlog, audio ahead by 251: video dropped", 180, 1, 251, Case::DropVideo},
        {"video backlog, audio ahead by 251: video dropped", 5, 14, 251, Case::DropVideo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        std::vector<std::shared_ptr<TRVVideoFrame>> video;
        for (int i = 0; i < c.videoCount; ++i) video.push_back(videoFrame(1000 + 40 * i, i == 0));
        holdOnGate(video);
        for (int i = 0; i < c.audioCount; ++i) manager->sendAudio(audioFrame(1000 + c.audioLead + i));
        engine->release();
        if (c.next == Case::DropVideo) {
            EXPECT_TRUE(log->waitFor("视频开启丢帧: audioQC : " + std::to_string(c.audioCount) +
                                     " , videoQC :" + std::to_string(c.videoCount)));
            continue;
        }
        const auto next = engine->awaitHeldCall();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->kind, c.next == Case::Audio ? EngineCall::Audio : EngineCall::Video);
        EXPECT_EQ(next->timestamp, c.next == Case::Audio ? 1000 + c.audioLead : 1000);
    }
}

TEST_F(SendManagerTest, GopDropKeepsTheQueueFromAKeyFrameOrWaitsForTheNextOne) {
    struct Case {
        const char* pattern;  // the video send queue at the drop
        const char* logLine;
        int64_t left;         // frames left after the drop
    };
    const Case cases[] = {
        {"PPKP", "I帧存在当前视频发送队列:2 ", 2},
        {"KPP", "I帧存在当前视频发送队列,且是第一帧", 0},
        {"PP", "I帧不存在当前视频发送队列", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        TearDown();
        SetUp();
        std::vector<std::shared_ptr<TRVVideoFrame>> video;
        const std::string pattern = c.pattern;
        for (size_t i = 0; i < pattern.size(); ++i) video.push_back(videoFrame(1000 + 10 * i, pattern[i] == 'K'));
        holdOnGate(video);
        // An audio backlog well ahead of the video: the next pass drops video.
        for (int i = 0; i < 180; ++i) manager->sendAudio(audioFrame(1251));
        engine->release();
        ASSERT_TRUE(log->waitFor(c.logLine));
        EXPECT_EQ(manager->getVideoBufferQueueCount(), c.left);
        if (c.left > 0) {
            // The queue starts with a key frame: new frames are queued at once.
            manager->sendVideo(videoFrame(1100, false));
            EXPECT_EQ(manager->getVideoBufferQueueCount(), c.left + 1);
            continue;
        }
        // Emptied: frames are dropped until a key frame comes.
        manager->sendVideo(videoFrame(1240, false));
        EXPECT_EQ(manager->getVideoBufferQueueCount(), 0);
        ASSERT_TRUE(engine->awaitHeldCall(0ms) == std::nullopt) << "nothing is sent while video is missing";
        manager->sendVideo(videoFrame(1251, true));
        const auto next = engine->awaitHeldCall();  // the backlog goes on with audio, the key frame waits
        ASSERT_TRUE(next);
        EXPECT_EQ(next->kind, EngineCall::Audio);
        manager->sendVideo(videoFrame(1260, false));
        EXPECT_EQ(manager->getVideoBufferQueueCount(), 2);
    }
}

TEST_F(SendManagerTest, SlowVideoSendsDropTheGopInProgress) {
    // One video send held for more than 600 ms makes the average of the recent sends that long.
    engine->holdCalls(true);
    start(2);
    manager->sendVideo(videoFrame(0, true));
    manager->sendVideo(videoFrame(40, false));
    manager->sendVideo(videoFrame(80, false));
    manager->sendAudio(audioFrame(500));
    const auto slow = engine->awaitHeldCall();
    ASSERT_TRUE(slow);
    ASSERT_EQ(slow->kind, EngineCall::Video);
    std::this_thread::sleep_for(620ms);
    engine->holdCalls(false);
    ASSERT_TRUE(log->waitFor("sendVideo发送时间太久"));
    EXPECT_TRUE(log->waitFor("当前视频帧发送成功，但前5帧视频平均发送时间超过200ms"));
    EXPECT_TRUE(log->waitFor("I帧不存在当前视频发送队列"));
    EXPECT_EQ(manager->getVideoBufferQueueCount(), 0);
}

TEST_F(SendManagerTest, PacedAndRefusedFramesWaitBeforeTheirNextAttempt) {
    // Video only: the engine asks for 60 ms between video sends.
    engine->networkSleepTime = 60;
    start(1, true);
    manager->sendVideo(videoFrame(1234, true));
    manager->sendVideo(videoFrame(1284, false));
    ASSERT_TRUE(engine->waitForCalls(EngineCall::Video, 2));
    auto calls = engine->calls();
    ASSERT_EQ(calls.size(), 2u) << "a paced frame goes at its next attempt";
    EXPECT_GE(calls[1].entered - calls[0].returned, 55ms);
    EXPECT_EQ(calls[0].timestampText, "timestamp=1234");
    EXPECT_EQ(calls[0].customText.rfind("timestamp=", 0), 0u);
    EXPECT_TRUE(calls[0].sei) << "the SEI flag is the configuration's syncTimestamp";
    ASSERT_TRUE(stop());

    // Audio only: the engine refuses a frame five times; each new attempt comes after a pause.
    TearDown();
    SetUp();
    std::atomic<int> refusals{5};
    engine->streamingResult = [&](const EngineCall&) { return refusals-- > 0 ? QZ_ERR_FAILED : QZ_OK; };
    start(0);
    manager->sendAudio(audioFrame(10));
    manager->sendAudio(audioFrame(20));
    ASSERT_TRUE(engine->waitForCalls(EngineCall::Audio, 7));
    calls = engine->calls();
    EXPECT_GE(calls[5].entered - calls[0].returned, 5 * 10ms);
    EXPECT_EQ(calls[5].timestamp, 10);
    EXPECT_EQ(calls[6].timestamp, 20) << "accepted at the sixth attempt, the next frame follows";
}

TEST_F(SendManagerTest, ThreeGiveUpsAreAnnouncedThenTheFourthEndsThePushOnce) {
    trv::test::ErrorRecorder errors;
    std::atomic<int> notifications{0};
    auto center = NSNotificationCenter::defaultCenter();
    const auto observer = center->addObserver(TRVLiveStreamingBadNotification, [&](const NSNotification& n) {
        if (n.object.as<TRVAVSendManager>() == manager) ++notifications;
    });
    // Each frame is given up on at its first attempt and accepted at its second: the give-ups
    // come video, audio, video, audio.
    std::mutex seenMutex;
    std::set<std::pair<int, int64_t>> seen;
    engine->streamingResult = [&](const EngineCall& call) {
        std::lock_guard lock(seenMutex);
        return seen.insert({call.kind, call.timestamp}).second ? QZ_ERR_SENDER_GAVE_UP : QZ_OK;
    };
    start(2);
    for (uint64_t t : {0, 20, 40}) manager->sendVideo(videoFrame(t, t == 0));
    for (uint64_t t : {10, 30}) manager->sendAudio(audioFrame(t));

    ASSERT_TRUE(errors.waitFor(1));
    dispatch_main_queue_drain();
    EXPECT_EQ(notifications.load(), 3);
    const auto raised = errors.errors();
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].code, 19);
    EXPECT_EQ(raised[0].description, "音频流推流出错");
    EXPECT_TRUE(manager->isError());
    const std::vector<std::pair<int, int64_t>> expected = {
        {EngineCall::Video, 0},  {EngineCall::Video, 0},  {EngineCall::Audio, 10},
        {EngineCall::Audio, 10}, {EngineCall::Video, 20}, {EngineCall::Video, 20},
        {EngineCall::Audio, 30}};
    std::vector<std::pair<int, int64_t>> got;
    for (const auto& call : engine->calls()) got.emplace_back(call.kind, call.timestamp);
    EXPECT_EQ(got, expected);

    // With the push failed the loop stops: frames still queued do not keep it busy.
    const double cpuBefore = trv::test::ProcessCpuMs();
    std::this_thread::sleep_for(150ms);
    EXPECT_LT(trv::test::ProcessCpuMs() - cpuBefore, 75.0);
    EXPECT_EQ(errors.errors().size(), 1u);
    EXPECT_EQ(engine->calls().size(), expected.size());
    center->removeObserver(observer);
}

TEST_F(SendManagerTest, AVideoGiveUpEndsThePushWithVideoPushError) {
    trv::test::ErrorRecorder errors;
    engine->streamingResult = [](const EngineCall&) { return QZ_ERR_SENDER_GAVE_UP; };
    start(1);
    for (uint64_t t : {0, 40, 80}) manager->sendVideo(videoFrame(t, t == 0));
    ASSERT_TRUE(errors.waitFor(1));
    ASSERT_TRUE(stop());
    const auto raised = errors.errors();
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].code, 18);
    EXPECT_EQ(raised[0].description, "视频流推流出错");
    EXPECT_EQ(engine->calls().size(), 4u) << "three announced give-ups, then the error";

    // The next push starts with a clean count.
    engine->streamingResult = nullptr;
    start(1);
    manager->sendVideo(videoFrame(0, true));
    ASSERT_TRUE(engine->waitForCalls(EngineCall::Video, 5));
    EXPECT_FALSE(manager->isError());
}

TEST_F(SendManagerTest, StopCompletesOnlyAfterTheEngineCallInFlightReturns) {
    engine->holdCalls(true);
    start(0);
    manager->sendAudio(audioFrame(5));
    ASSERT_TRUE(engine->awaitHeldCall());
    std::promise<size_t> completed;
    EXPECT_TRUE(manager->stopAVLiveStream([&] { completed.set_value(engine->returnedCalls()); }));
    auto future = completed.get_future();
    EXPECT_EQ(future.wait_for(50ms), std::future_status::timeout);
    engine->release();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(future.get(), 1u);
    EXPECT_FALSE(manager->isLiving());

    // A second stop finds nothing running: false, and its completion still runs.
    std::promise<void> second;
    EXPECT_FALSE(manager->stopAVLiveStream([&] { second.set_value(); }));
    EXPECT_EQ(second.get_future().wait_for(0s), std::future_status::ready);
}

TEST_F(SendManagerTest, WhileTheApplicationIsInactiveOnlyAudioIsSent) {
    auto app = UIApplication::sharedApplication();
    start(2);
    // The loop waits for video behind this audio frame; resigning active ends that wait.
    manager->sendAudio(audioFrame(100));
    app->resignActive();
    ASSERT_TRUE(engine->waitForCalls(EngineCall::Audio, 1));
    for (uint64_t t : {110, 150, 190}) manager->sendVideo(videoFrame(t, t == 110));
    for (uint64_t t : {140, 180}) manager->sendAudio(audioFrame(t));
    ASSERT_TRUE(engine->waitForCalls(EngineCall::Audio, 3));
    EXPECT_EQ(engine->count(EngineCall::Video), 0u);
    EXPECT_EQ(manager->getVideoBufferQueueCount(), 3);

    app->becomeActive();
    // A pass that was already waiting for audio may still take the first frame as audio only.
    manager->sendAudio(audioFrame(400));
    manager->sendAudio(audioFrame(410));
    ASSERT_TRUE(engine->waitForCalls(EngineCall::Video, 3));
    EXPECT_EQ(engine->calls().back().kind, EngineCall::Video) << "audio at 400 waits behind video at 190";
}

TEST_F(SendManagerTest, SingleMediumPushesLeaveTheOtherQueueAlone) {
    for (int type : {0, 1}) {
        SCOPED_TRACE(type == 0 ? "audio only" : "video only");
        TearDown();
        SetUp();
        start(type);
        for (uint64_t t : {10, 50}) {
            manager->sendAudio(audioFrame(t));
            manager->sendVideo(videoFrame(t, t == 10));
        }
        const auto kind = type == 0 ? EngineCall::Audio : EngineCall::Video;
        ASSERT_TRUE(engine->waitForCalls(kind, 2));
        EXPECT_EQ(engine->calls().size(), 2u);
        EXPECT_EQ(type == 0 ? manager->getVideoBufferQueueCount() : manager->getAudioBufferQueueCount(), 2);
    }
}

TEST_F(SendManagerTest, QueueCountsAreCappedAndNothingIsQueuedWhileIdle) {
    manager->sendVideo(videoFrame(0, true));
    manager->sendAudio(audioFrame(0));
    EXPECT_EQ(manager->getVideoBufferQueueCount(), 0);
    EXPECT_EQ(manager->getAudioBufferQueueCount(), 0);
    engine->holdCalls(true);
    start(1);
    for (int i = 0; i < 25; ++i) manager->sendVideo(videoFrame(10 * i, i == 0));
    ASSERT_TRUE(engine->awaitHeldCall());
    EXPECT_EQ(manager->getVideoBufferQueueCount(), 20);
}

}  // namespace
