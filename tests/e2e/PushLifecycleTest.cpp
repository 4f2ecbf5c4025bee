// A push's life against the local nginx: guards while it starts and runs, pipeline errors, a
// server that goes away, local recording with paused media, and the end of the object.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "QZCommon/QZMediaCaptureUtils.h"
#include "QZMediaCapture/QZMediaCaptureImpl.h"
#include "QZMediaCapture/TRVLiveStreaming.h"
#include "tests/support/capture/CaptureTestSupport.h"
#include "tests/support/rtmp/Ffprobe.h"
#include "tests/support/rtmp/ProcessRunner.h"
#include "tests/support/rtmp/RtmpTestServer.h"
#include "tests/support/rtmp/TcpRelay.h"
#include "tests/support/WallClock.h"

using namespace trv::capturetest;
using trv::test::RtmpTestServer;

namespace {

class PushLifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        auto found = RtmpTestServer::fromFixture();
        ASSERT_TRUE(found) << "nginx fixture not running";
        server_ = *found;
    }
    std::shared_ptr<QZMediaCapture> make(const std::string& url, QZOutputStreamType type = QZ_HAVE_AV,
                                         int32_t hardware = QZ_HRD_AV, bool filters = true) {
        config_ = makeConfiguration(type, hardware);
        config_->sQZVideoParaCtx->isVideoFilterOn = filters;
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
    // Waits for `count` statistics ticks of the running push (one a second from going live).
    bool waitTicks(const std::shared_ptr<QZMediaCapture>& capture, int count) {
        auto ticks = std::make_shared<Awaited<int>>();
        capture->setOnStatisticInfoGot([ticks](const std::shared_ptr<const QZStatisticsObject>&) { ticks->set(0); });
        return ticks->wait(std::chrono::seconds(count + 5), count);
    }

    TempDocuments documents_;
    LogCapture log_;
    std::optional<RtmpTestServer> server_;
    std::shared_ptr<QZLiveStreamingParaCtxConfiguration> config_;
    std::shared_ptr<Awaited<NSErrorPtr>> errors_ = std::make_shared<Awaited<NSErrorPtr>>();
};

void expectError(const NSErrorPtr& error, const std::string& message) {
    ASSERT_TRUE(error) << "expected: " << message;
    EXPECT_EQ(error->code, 0);
    EXPECT_EQ(error->localizedDescription(), message);
}

TEST_F(PushLifecycle, GuardsWhileStartedLiveAndStopping) {
    const std::string stream = trv::test::UniqueStreamName("guards");
    auto capture = make(server_->publishUrl(stream));
    ASSERT_TRUE(capture);
    NotificationCounter started(QZ_LiveStreaming_Started);
    NotificationCounter finished(QZ_LiveStreaming_Finished);
    ASSERT_EQ(startPush(*capture), nullptr);
    // No media yet: started, not live.
    expectError(startPush(*capture), "直播将要开始");
    expectError(stopPush(*capture), "直播已经结束，或者直播没有开始");
    auto feeder = feed(capture);
    ASSERT_TRUE(started.waitFor(1, kLiveBound));
    expectError(startPush(*capture), "直播过程中");

    auto first = std::make_shared<Awaited<NSErrorPtr>>();
    capture->stopLiveStream([first](const NSErrorPtr& error) { first->set(error); });
    expectError(stopPush(*capture), "直播将要结束");
    ASSERT_TRUE(first->wait(10s));
    EXPECT_EQ(first->value(), nullptr);
    ASSERT_TRUE(finished.waitFor(1, kLiveBound));
    // The stop's completion does not wait for the release; a start made now waits for it.
    ASSERT_EQ(startPush(*capture), nullptr);
    ASSERT_TRUE(started.waitFor(2, kLiveBound));
    EXPECT_EQ(stopPush(*capture), nullptr);
    ASSERT_TRUE(finished.waitFor(2, kLiveBound));
    EXPECT_TRUE(log_.contains("livestream:::::")) << "engine lines reach the log";
    feeder->stop();
    capture->unInitLiveStream();
    EXPECT_EQ(errors_->count(), 0);
}

TEST_F(PushLifecycle, PipelineErrorReachesTheApplicationOncePerPush) {
    auto capture = make(server_->publishUrl(trv::test::UniqueStreamName("errors")));
    ASSERT_TRUE(capture);
    NotificationCounter started(QZ_LiveStreaming_Started);
    NotificationCounter finished(QZ_LiveStreaming_Finished);
    auto feeder = feed(capture);
    ASSERT_EQ(startPush(*capture), nullptr);
    ASSERT_TRUE(started.waitFor(1, kLiveBound));

    QZMediaCaptureUtils::checkLiveSteamError("视频流推流出错", 18);
    QZMediaCaptureUtils::checkLiveSteamError("音频流推流出错", 19);
    ASSERT_TRUE(errors_->wait(10s));
    expectError(errors_->value(), "直播推流出错，请重新推流");
    ASSERT_TRUE(finished.waitFor(1, kLiveBound));
    EXPECT_FALSE(capture->checkIsLiving());

    // A new push starts at once and goes live.
    ASSERT_EQ(startPush(*capture), nullptr);
    ASSERT_TRUE(started.waitFor(2, kLiveBound));
    // Errors during and after a normal stop are the stop's: the application hears nothing.
    auto stopped = std::make_shared<Awaited<NSErrorPtr>>();
    capture->stopLiveStream([stopped](const NSErrorPtr& error) { stopped->set(error); });
    QZMediaCaptureUtils::checkLiveSteamError("视频流推流出错", 18);
    ASSERT_TRUE(stopped->wait(10s));
    ASSERT_TRUE(finished.waitFor(2, kLiveBound));
    QZMediaCaptureUtils::checkLiveSteamError("音频流推流出错", 19);
    // The start semaphore came back exactly once: a third push starts.
    ASSERT_EQ(startPush(*capture), nullptr);
    ASSERT_TRUE(started.waitFor(3, kLiveBound));
    EXPECT_EQ(stopPush(*capture), nullptr);
    ASSERT_TRUE(finished.waitFor(3, kLiveBound));
    dispatch_main_queue_drain();
    EXPECT_EQ(errors_->count(), 1);
    EXPECT_EQ(finished.count(), 3) << "each push released once";
    feeder->stop();
    capture->unInitLiveStream();
}

TEST_F(PushLifecycle, InitErrorBeforeGoingLiveFreesTheStart) {
    auto capture = make(server_->publishUrl(trv::test::UniqueStreamName("initerror")), QZ_HAVE_AUDIO);
    ASSERT_TRUE(capture);
    NotificationCounter finished(QZ_LiveStreaming_Finished);
    ASSERT_EQ(startPush(*capture), nullptr);
    QZMediaCaptureUtils::checkLiveSteamError("音频流推流初始化出错", 17);
    ASSERT_TRUE(errors_->wait(10s));
    expectError(errors_->value(), "直播推流出错，请重新推流");
    ASSERT_TRUE(log_.waitFor("ReleaseMediaLiveStream", 5s));
    // Not live: nothing is posted, and the start semaphore is free for the next start.
    NotificationCounter started(QZ_LiveStreaming_Started);
    auto feeder = feed(capture);
    ASSERT_EQ(startPush(*capture), nullptr);
    ASSERT_TRUE(started.waitFor(1, kLiveBound));
    EXPECT_EQ(stopPush(*capture), nullptr);
    ASSERT_TRUE(finished.waitFor(1, kLiveBound));
    EXPECT_EQ(finished.count(), 1);
    feeder->stop();
    capture->unInitLiveStream();
}

TEST_F(PushLifecycle, ServerGoneMidPushGivesOneErrorAndTheNextPushIsWhole) {
    auto relay = trv::test::TcpRelay::start(server_->port());
    ASSERT_TRUE(relay);
    const std::string gone = trv::test::UniqueStreamName("gone");
    auto capture = make("rtmp://127.0.0.1:" + std::to_string(relay->port()) + "/live/" + gone, QZ_HAVE_AV, QZ_HRD_AV);
    ASSERT_TRUE(capture);
    NotificationCounter started(QZ_LiveStreaming_Started);
    NotificationCounter finished(QZ_LiveStreaming_Finished);
    auto feeder = feed(capture);
    ASSERT_EQ(startPush(*capture), nullptr);
    ASSERT_TRUE(started.waitFor(1, kLiveBound));
    ASSERT_TRUE(waitTicks(capture, 1));
    relay.reset();  // the connection is cut both ways
    ASSERT_TRUE(errors_->wait(30s));
    expectError(errors_->value(), "直播推流出错，请重新推流");
    ASSERT_TRUE(finished.waitFor(1, kLiveBound));

    const std::string next = trv::test::UniqueStreamName("after");
    capture->setPushUrl(server_->publishUrl(next));
    StatisticsTally sent;
    capture->setOnStatisticInfoGot(sent.callback());
    ASSERT_EQ(startPush(*capture), nullptr);
    ASSERT_TRUE(started.waitFor(2, kLiveBound));
    // Counted, not timed: a slow machine sends the frames later, never fewer.
    ASSERT_TRUE(sent.waitForVideoFrames(11, 60s)) << sent.videoFrames() << " video frames sent";
    EXPECT_EQ(stopPush(*capture), nullptr);
    ASSERT_TRUE(finished.waitFor(2, kLiveBound));
    feeder->stop();
    capture->unInitLiveStream();
    EXPECT_EQ(errors_->count(), 1);

    ASSERT_TRUE(server_->waitForRecording(next, 10s));
    const auto probe = trv::test::Ffprobe(server_->recordPath(next));
    ASSERT_TRUE(probe.ok) << probe.error;
    ASSERT_TRUE(probe.stream("video"));
    ASSERT_TRUE(probe.stream("audio"));
    EXPECT_GT(probe.packetsOf(probe.stream("video")->index).size(), 10u);
    EXPECT_EQ(trv::test::FfmpegDecodeErrors(server_->recordPath(next)), "") << "both sequence headers came first";
}

TEST_F(PushLifecycle, EachPushOfOneObjectWithHardwareEncodersRecordsItsVideo) {
    // The hardware video encoder's stamps start afresh with every push, as the capture stamps
    // do: carried over, the second push's video ran ahead of its audio and was never sent.
    const std::string streams[] = {trv::test::UniqueStreamName("hwfirst"), trv::test::UniqueStreamName("hwsecond")};
    // The stamps are the point here: without the filter stage, whose first pictures on the
    // software rasteriser (shaders compiled, tables uploaded) can lag the first sound by more
    // than the bound below on a loaded machine.
    auto capture = make(server_->publishUrl(streams[0]), QZ_HAVE_AV, QZ_HRD_AV, /*filters=*/false);
    ASSERT_TRUE(capture);
    NotificationCounter started(QZ_LiveStreaming_Started);
    NotificationCounter finished(QZ_LiveStreaming_Finished);
    auto feeder = feed(capture);
    for (int push = 0; push < 2; ++push) {
        capture->setPushUrl(server_->publishUrl(streams[push]));
        ASSERT_EQ(startPush(*capture), nullptr);
        ASSERT_TRUE(started.waitFor(push + 1, 10s));
        ASSERT_TRUE(waitTicks(capture, 2));
        EXPECT_EQ(stopPush(*capture), nullptr);
        ASSERT_TRUE(finished.waitFor(push + 1, 10s));
    }
    feeder->stop();
    capture->unInitLiveStream();
    EXPECT_EQ(errors_->count(), 0);

    for (const auto& stream : streams) {
        ASSERT_TRUE(server_->waitForRecording(stream, 10s)) << stream;
        const auto probe = trv::test::Ffprobe(server_->recordPath(stream));
        ASSERT_TRUE(probe.ok) << probe.error;
        const auto* video = probe.stream("video");
        const auto* audio = probe.stream("audio");
        ASSERT_TRUE(video && audio) << stream;
        const auto videoPackets = probe.packetsOf(video->index);
        const auto audioPackets = probe.packetsOf(audio->index);
        ASSERT_GT(videoPackets.size(), 10u) << stream;
        ASSERT_GT(audioPackets.size(), 20u) << stream;
        // Both media of a push share its clock: the first pictures come with the first sound (how
        // soon the first picture is encoded follows the machine's speed).
        if (trv::test::ratesAreMeaningful()) {
            EXPECT_LT(std::abs(videoPackets.front().dts - audioPackets.front().dts), 1000) << stream;
        }
    }
}

// Seconds at which ffmpeg hears silence in a file's audio ("silence_start" values).
std::vector<double> silenceStarts(const std::string& path) {
    const auto run = trv::test::RunProcess({"ffmpeg", "-hide_banner", "-nostats", "-i", path, "-af",
                                            "silencedetect=n=-60dB:d=0.4", "-f", "null", "-"},
                                           30s);
    std::vector<double> starts;
    size_t at = 0;
    while ((at = run.err.find("silence_start: ", at)) != std::string::npos) {
        at += std::strlen("silence_start: ");
        starts.push_back(std::atof(run.err.c_str() + at));
    }
    return starts;
}

TEST_F(PushLifecycle, PausedMediaShowInTheRecordingAndTheContentMask) {
    auto capture = make(server_->publishUrl(trv::test::UniqueStreamName("pause")));
    ASSERT_TRUE(capture);
    NotificationCounter started(QZ_LiveStreaming_Started);
    NotificationCounter finished(QZ_LiveStreaming_Finished);
    StatisticsTally sent;
    capture->setOnStatisticInfoGot(sent.callback());
    auto feeder = feed(capture);
    ASSERT_EQ(startPush(*capture), nullptr);
    ASSERT_TRUE(started.waitFor(1, kLiveBound));
    const std::string clip = (documents_.path() / "clip.mp4").string();
    ASSERT_TRUE(capture->startRecord(clip, config_->sQZVideoParaCtx->videoStreamingQuality));
    // Frames are counted, not timed, on each side of the pause: a loaded machine sends them slower.
    const uint64_t recordStart = sent.videoFrames();
    ASSERT_TRUE(sent.waitForVideoFrames(recordStart + 8, 60s)) << sent.videoFrames() << " video frames sent";

    capture->pauseVideoLiveStream();
    EXPECT_EQ(QZMediaCaptureImpl::of(capture)->bsContent(), 1u);
    EXPECT_TRUE(capture->pauseAudioLiveStream());
    EXPECT_EQ(QZMediaCaptureImpl::of(capture)->bsContent(), 3u);
    EXPECT_TRUE(capture->pauseAudioLiveStream()) << "already paused";
    // Paused audio is sent as silence of the same length, in place.
    std::vector<int16_t> pcm(1024, 1234);
    AudioBufferList list{AudioBuffer{1, static_cast<UInt32>(pcm.size() * 2), pcm.data()}};
    capture->externalInputAudioBufferList(list, 1024);
    EXPECT_EQ(list.mBuffers[0].mDataByteSize, 2048u);
    EXPECT_TRUE(std::all_of(pcm.begin(), pcm.end(), [](int16_t s) { return s == 0; }));
    // Two ticks: at least a whole second paused, wherever the pause fell between ticks; and a
    // second of PCM handed in while paused (a slow machine's feeder falls behind the clock, then
    // catches up with the tone after the resume).
    const int64_t pausedFrom = feeder->audioBlocks();
    ASSERT_TRUE(sent.waitForTicks(sent.ticks() + 2, 10s));
    const auto fed = std::chrono::steady_clock::now() + trv::test::eventWait(10s);
    while (feeder->audioBlocks() < pausedFrom + 44 && std::chrono::steady_clock::now() < fed)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(feeder->audioBlocks(), pausedFrom + 44);
    capture->resumeVideoLiveStream();
    EXPECT_EQ(QZMediaCaptureImpl::of(capture)->bsContent(), 2u);
    EXPECT_TRUE(capture->resumeAudioLiveStream());
    EXPECT_EQ(QZMediaCaptureImpl::of(capture)->bsContent(), 0u);
    const uint64_t resumed = sent.videoFrames();
    ASSERT_TRUE(sent.waitForVideoFrames(resumed + 8, 60s)) << sent.videoFrames() << " video frames sent";
    EXPECT_TRUE(capture->stopRecord());
    EXPECT_EQ(stopPush(*capture), nullptr);
    ASSERT_TRUE(finished.waitFor(1, kLiveBound));
    feeder->stop();
    capture->unInitLiveStream();

    const auto probe = trv::test::Ffprobe(clip);
    ASSERT_TRUE(probe.ok) << probe.error;
    const auto* video = probe.stream("video");
    ASSERT_TRUE(video);
    ASSERT_TRUE(probe.stream("audio"));
    // The paused second left a gap in the video and silence in the audio.
    const auto packets = probe.packetsOf(video->index);
    ASSERT_GT(packets.size(), 10u);
    int64_t largestGap = 0;
    for (size_t i = 1; i < packets.size(); ++i) largestGap = std::max(largestGap, packets[i].pts - packets[i - 1].pts);
    const auto seconds = trv::test::RunProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                                "stream=time_base", "-of", "csv=p=0", clip},
                                               10s);
    const auto slash = seconds.out.find('/');
    ASSERT_NE(slash, std::string::npos);
    const double timeBase = std::atof(seconds.out.c_str()) / std::atof(seconds.out.c_str() + slash + 1);
    EXPECT_GT(static_cast<double>(largestGap) * timeBase, 0.7);
    EXPECT_FALSE(silenceStarts(clip).empty());
}

TEST_F(PushLifecycle, CustomDataIsQueuedOnlyWhileLiveWithVideo) {
    auto capture = make(server_->publishUrl(trv::test::UniqueStreamName("custom")));
    ASSERT_TRUE(capture);
    NotificationCounter started(QZ_LiveStreaming_Started);
    auto feeder = feed(capture);
    ASSERT_EQ(startPush(*capture), nullptr);
    ASSERT_TRUE(started.waitFor(1, kLiveBound));
    auto item = std::make_shared<QZCustomDataObject>();
    item->sendConetnt = "score=3";
    item->sendInterval = 50;
    item->sendTotalCites = 500;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(capture->sendCustomData(item), nullptr) << i;
    const auto full = capture->sendCustomData(item);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->code, 2);
    EXPECT_EQ(full->localizedDescription(), "超过并发数限制");
    EXPECT_GT(capture->currentSyncTimestamp(), 0u);
    EXPECT_GT(capture->currentStreamTimestamp(), 0u);
    NotificationCounter finished(QZ_LiveStreaming_Finished);
    EXPECT_EQ(stopPush(*capture), nullptr);
    ASSERT_TRUE(finished.waitFor(1, kLiveBound));
    feeder->stop();
    capture->unInitLiveStream();
    // One capture object at a time: the next is made once this one has gone.
    const std::weak_ptr<QZMediaCapture> gone = capture;
    capture.reset();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!gone.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(gone.expired());

    auto audioOnly = make(server_->publishUrl(trv::test::UniqueStreamName("customaudio")), QZ_HAVE_AUDIO);
    ASSERT_TRUE(audioOnly);
    auto audioFeeder = feed(audioOnly);
    ASSERT_EQ(startPush(*audioOnly), nullptr);
    ASSERT_TRUE(started.waitFor(2, kLiveBound));
    const auto refused = audioOnly->sendCustomData(item);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, 3);
    EXPECT_EQ(refused->localizedDescription(), "单独音频模式推流，无法发送自定义数据");
    EXPECT_EQ(audioOnly->currentSyncTimestamp(), 0u);
    EXPECT_EQ(stopPush(*audioOnly), nullptr);
    ASSERT_TRUE(finished.waitFor(2, kLiveBound));
    audioFeeder->stop();
    audioOnly->unInitLiveStream();
}

TEST_F(PushLifecycle, EndingTheObjectStopsAPushThatNeverWentLive) {
    std::weak_ptr<QZMediaCapture> weak;
    {
        auto capture = make(server_->publishUrl(trv::test::UniqueStreamName("neverlive")));
        ASSERT_TRUE(capture);
        weak = capture;
        ASSERT_EQ(startPush(*capture), nullptr);
        capture->unInitLiveStream();
        ASSERT_TRUE(log_.waitFor("ReleaseMediaLiveStream", 10s));
    }
    // The push released the object when its release ended.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline) {
        dispatch_main_queue_drain();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(weak.expired());
}

TEST_F(PushLifecycle, EndingTheObjectDuringALivePushReleasesItFirst) {
    auto capture = make(server_->publishUrl(trv::test::UniqueStreamName("endlive")));
    ASSERT_TRUE(capture);
    NotificationCounter started(QZ_LiveStreaming_Started);
    NotificationCounter finished(QZ_LiveStreaming_Finished);
    auto feeder = feed(capture);
    ASSERT_EQ(startPush(*capture), nullptr);
    ASSERT_TRUE(started.waitFor(1, kLiveBound));
    capture->unInitLiveStream();
    ASSERT_TRUE(finished.waitFor(1, kLiveBound));
    const auto lines = log_.lines();
    const auto released = std::find(lines.begin(), lines.end(), "释放MediaLiveStream资源");
    ASSERT_NE(released, lines.end());
    EXPECT_NE(std::find(lines.begin(), released, "---实例资源释放---"), released);
    feeder->stop();
    expectError(startPush(*capture), "直播类已释放，无法开始直播");
}

} // namespace
