// The video pipeline manager with scripted encoders and a recording engine: the first frame
// initialises the engine's stream, size and QoS changes rebuild the encoder (new size, engine
// told, key 7 only for a size change), a failed rebuild switches encoders and the new one runs
// with the current parameters, the skip detector, the backlog drop, pause and resume, stop
// waiting for a pass in flight, stale capture hops kept out of the next push, and the hardware
// encoder's stamps starting afresh with each push.

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "PushConfigurations.h"
#include "TRVAVCoder/TRVVideoCoder/TRVVideoHWEncoder.h"
#include "TRVCoder/TRVAVBaseTimer.h"
#include "TRVCoder/TRVAVSendManager.h"
#include "TRVCoder/TRVVideoCESManager.h"
#include "VideoCoderTestSupport.h"
#include "tests/support/h264/TestPictures.h"

using namespace trv::test;
using namespace std::chrono_literals;

namespace {

// One encode call. Keeping the sample buffer reference keeps the buffer alive, so later checks can
// compare buffer identity.
struct EncodeCall {
    CMSampleBufferRef sampleBuffer;
    uint64_t timestamp;
};

// An encoder whose behaviour the test sets: records calls, can hold a frame, can fail resets.
class ScriptedEncoder : public TRVVideoOriginEncoder {
public:
    explicit ScriptedEncoder(std::shared_ptr<TRVVideoEncodeParam> param) : TRVVideoOriginEncoder(std::move(param)) {}

    // The call is recorded and announced before the hold check, so waitForCalls sees a call that
    // is then held; StopWaitsForThePassInFlight stops the push during such a call. The mutex is
    // released before the delegate runs, so delegate code that calls this encoder's locked methods
    // does not block on mutex_.
    void encodeSampleBuffer(const CMSampleBufferRef& sampleBuffer, uint64_t timeStamp) override {
        std::unique_lock lock(mutex_);
        calls_.push_back({sampleBuffer, timeStamp});
        changed_.notify_all();
        changed_.wait(lock, [&] { return !hold_; });
        lock.unlock();
        auto frame = std::make_shared<TRVVideoFrame>();
        frame->timestamp = timeStamp;
        frame->isKeyFrame = true;
        frame->data = {0, 0, 0, 1, 0x65};
        if (auto d = delegate()) d->videoEncodeFrame(frame);
        // delivered_ rises only after the delegate has returned, so waitForDelivered(n) means n
        // frames have fully passed through the pipeline's callback.
        lock.lock();
        ++delivered_;
        changed_.notify_all();
    }
    // Returns false on timeout instead of blocking forever; all the wait helpers work this way,
    // and the tests assert on the result.
    bool waitForDelivered(size_t n, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return delivered_ >= n; });
    }
    void setVideoRate(uint32_t bitrate, uint32_t framerate) override {
        std::lock_guard lock(mutex_);
        rates_.push_back({bitrate, framerate});
    }
    // Stores a copy of the parameters as they are at reset time, so later changes to the shared
    // parameter object do not alter recorded resets. The answer defaults to true, and
    // setResetResult(false) makes a rebuild fail.
    bool resetCompressionSession() override {
        std::lock_guard lock(mutex_);
        resets_.push_back(*videoEncodeParam());
        changed_.notify_all();
        return resetResult_;
    }
    // Reports an encoder error through the delegate, which the pipeline turns into error 18 in
    // StreamInitialisationResultsAndEncoderErrors.
    void fail() {
        if (auto d = delegate()) d->videoEncodeError(NSError::make(NSOSStatusErrorDomain, -1));
    }

    // Releasing the hold wakes an encode call waiting in encodeSampleBuffer.
    void setHold(bool hold) {
        std::lock_guard lock(mutex_);
        hold_ = hold;
        changed_.notify_all();
    }
    void setResetResult(bool ok) {
        std::lock_guard lock(mutex_);
        resetResult_ = ok;
    }
    bool waitForCalls(size_t n, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
    }
    bool waitForResets(size_t n, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return resets_.size() >= n; });
    }
    std::vector<EncodeCall> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<TRVVideoEncodeParam> resets() {
        std::lock_guard lock(mutex_);
        return resets_;
    }
    std::vector<std::pair<uint32_t, uint32_t>> rates() {
        std::lock_guard lock(mutex_);
        return rates_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<EncodeCall> calls_;
    std::vector<TRVVideoEncodeParam> resets_;
    std::vector<std::pair<uint32_t, uint32_t>> rates_;
    bool hold_ = false;
    bool resetResult_ = true;
    size_t delivered_ = 0;
};

class TRVVideoCESManagerTest : public ::testing::Test {
protected:
    // Each test starts with a fresh send manager and a running timer.
    void SetUp() override {
        TRVAVSendManager::destoryInstance();
        TRVAVBaseTimer::shareInstance()->startLiving();
        config = QZVideoParaCtxConfiguration::defaultVideoConfiguration(3);  // 360 x 640, 20 fps, 500 kbit/s
    }
    void TearDown() override {
        // A test that made a manager is stopped here, so no push stays open past the test.
        if (manager) Stop();
        TRVAVSendManager::destoryInstance();
    }

    // A manager over scripted encoders; `hardware` adds a hardware encoder and asks for it.
    void Make(bool hardware) {
        // Each factory function stores the encoder it builds, so tests reach the internal encoder
        // through sw and the hardware one through hw. systemVersion answers 12.0 or 7.0 according
        // to hardware, and the hardware tests assert that the manager then starts on the hardware
        // encoder.
        TRVVideoEncoderFactory factory;
        factory.makeInternalEncoder = [this](const std::shared_ptr<TRVVideoEncodeParam>& p) {
            sw = std::make_shared<ScriptedEncoder>(p);
            return sw;
        };
        factory.makeHardwareEncoder = [this](const std::shared_ptr<TRVVideoEncodeParam>& p) {
            hw = std::make_shared<ScriptedEncoder>(p);
            return hw;
        };
        factory.systemVersion = [hardware] { return hardware ? 12.0 : 7.0; };
        manager = TRVVideoCESManager::initWithVideoConfiguration(config, hardware, factory);
        ASSERT_NE(manager, nullptr);
        // These count stream starts and header-waiting results; the counters are atomic because
        // the test thread reads them.
        manager->setStartHandler([this] { ++started; });
        manager->setHeadWaitingHandler([this] { ++headWaits; });
    }
    // The index makes each picture distinct.
    void Capture(int width, int height, int index = 0) {
        manager->captureSampleBuffer(
            MakeTestSampleBuffer(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, width, height, index, 0));
    }
    // Returns whether the stop completed within 10 s.
    bool Stop() {
        std::promise<void> done;
        manager->stopVideoLiveStream([&] { done.set_value(); });
        return done.get_future().wait_for(10s) == std::future_status::ready;
    }

    std::shared_ptr<QZVideoParaCtxConfiguration> config;
    std::shared_ptr<ScriptedEncoder> sw;
    std::shared_ptr<ScriptedEncoder> hw;
    std::shared_ptr<TRVVideoCESManager> manager;
    VideoEngineDouble engine;
    std::atomic<int> started{0};
    std::atomic<int> headWaits{0};
};

}  // namespace

// The configuration is 360 x 640 but the first picture is 640 x 480. The engine's stream opens at
// 640 x 480, then the encoder is reset to that size and the engine is told again, so two parameter
// contexts are recorded and one key-7 option is set with flag false. The frame that caused the
// change is not encoded; only the second one is.
TEST_F(TRVVideoCESManagerTest, FirstFrameOpensTheStreamAtItsSizeThenTheEncoderIsRebuiltForIt) {
    Make(false);
    EXPECT_EQ(manager->encodeWidth(), 360);
    EXPECT_EQ(manager->encodeHeight(), 640);
    manager->startVideoLiveStream(&engine);
    Capture(640, 480, 0);
    // The test waits for the reset before the second capture, so that capture is encoded at the
    // new size.
    ASSERT_TRUE(sw->waitForResets(1));
    Capture(640, 480, 1);
    ASSERT_TRUE(sw->waitForCalls(1));
    EXPECT_EQ(started.load(), 1);

    auto inits = engine.videoInits();
    ASSERT_EQ(inits.size(), 1u);
    // The stream opens with what is sent (its log line and metadata say so), not the parameters' size.
    EXPECT_EQ(inits[0].width, 640) << "the stream opens with the first picture's size";
    EXPECT_EQ(inits[0].height, 480);
    EXPECT_EQ(inits[0].encodeWidth, 640);
    EXPECT_EQ(inits[0].encodeHeight, 480);
    EXPECT_EQ(inits[0].spare0, 77) << "engine defaults are kept";

    const auto reset = sw->resets().front();
    EXPECT_EQ(reset.width, 640);
    EXPECT_EQ(reset.height, 480);
    // The rebuild keeps the configured 500 kbit/s and uses a GOP of 40, twice the 20 fps; the QoS
    // test expects 30 at 15 fps.
    EXPECT_EQ(reset.maxBitrate, 500000);
    EXPECT_EQ(reset.gopSize, 40);
    auto contexts = engine.videoParamCtxs();
    ASSERT_EQ(contexts.size(), 2u);
    EXPECT_EQ(contexts.back().width, 640) << "the engine is told the new size";
    EXPECT_EQ(contexts.back().encodeHeight, 480);
    auto options = engine.options();
    ASSERT_EQ(options.size(), 1u);
    EXPECT_EQ(options[0].key, QZ_MEDIA_OPTION_QOS_REBUILD);
    EXPECT_FALSE(options[0].flag);

    auto calls = sw->calls();
    ASSERT_EQ(calls.size(), 1u) << "the frame that changed the size is not encoded";
    EXPECT_EQ(CVPixelBufferGetWidth(CMSampleBufferGetImageBuffer(calls[0].sampleBuffer)), 640u);

    // A second start while living only logs.
    manager->startVideoLiveStream(&engine);
    EXPECT_EQ(engine.videoInits().size(), 1u);
}

// Without resetResSwitch(true), a QoS request leaves the encoder alone and both frames are encoded
// with no reset. With it, the next frame triggers a rebuild to 640 x 360 at 15 fps and 1 Mbit/s,
// and that frame is not encoded.
TEST_F(TRVVideoCESManagerTest, QosRequestsRebuildOnlyWithResolutionSwitching) {
    Make(false);
    manager->startVideoLiveStream(&engine);
    manager->resetVideoStreamingQuality(640, 360, 15, 1000000);
    Capture(360, 640, 0);
    Capture(360, 640, 1);
    ASSERT_TRUE(sw->waitForCalls(2));
    EXPECT_TRUE(sw->resets().empty());

    manager->resetResSwitch(true);
    manager->resetVideoStreamingQuality(640, 360, 15, 1000000);
    Capture(360, 640, 2);
    ASSERT_TRUE(sw->waitForResets(1));
    Capture(360, 640, 3);
    ASSERT_TRUE(sw->waitForCalls(3));
    EXPECT_EQ(sw->calls().size(), 3u) << "the frame that carried the QoS change is not encoded";

    const auto p = sw->resets().front();
    EXPECT_EQ(p.width, 640);
    EXPECT_EQ(p.height, 360);
    EXPECT_EQ(p.maxFramerate, 15);
    EXPECT_EQ(p.maxBitrate, 1000000);
    // minBitrate keeps the configured 500000, while start, target and max take the requested
    // 1000000; a GOP of 30 is twice the 15 fps.
    EXPECT_EQ(p.minBitrate, 500000);
    EXPECT_EQ(p.startBitrate, 1000000);
    EXPECT_EQ(p.targetBitrate, 1000000);
    EXPECT_EQ(p.gopSize, 30);
    EXPECT_EQ(engine.videoParamCtxs().back().width, 640);
    EXPECT_TRUE(engine.options().empty()) << "no key 7 for a QoS change alone";

    // The stop rebuilds the encoder from the configuration before it completes, so the rebuild
    // never lands inside the next push; after it the switch is off again.
    std::promise<size_t> resetsAtStop;
    auto stopped = resetsAtStop.get_future();
    // The completion reads the reset count inside the stop's callback. The expected 2 (one from
    // the QoS change, one from the stop) shows that the rebuild back to the configuration's
    // 360-wide size is done before the stop completes.
    manager->stopVideoLiveStream([&] { resetsAtStop.set_value(sw->resets().size()); });
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(stopped.get(), 2u) << "the stop's rebuild is done when it completes";
    EXPECT_EQ(sw->resets().back().width, 360) << "the configuration's size again";
    // After the stop the switch is off again, so the 480 x 270 request does not rebuild the
    // encoder.
    manager->startVideoLiveStream(&engine);
    manager->resetVideoStreamingQuality(480, 270, 15, 400000);
    Capture(360, 640, 4);
    Capture(360, 640, 5);
    ASSERT_TRUE(sw->waitForCalls(5));
    EXPECT_EQ(sw->resets().size(), 2u) << "only the stop's own rebuild";
}

// The hardware encoder is chosen first but fails its reset when the first 640 x 480 picture
// arrives. The manager switches to the internal encoder, resets it with the current 640 x 480
// parameters marked as not hardware, and tells the engine the same, with no pipeline error.
TEST_F(TRVVideoCESManagerTest, AfterAFailedRebuildTheOtherEncoderRunsWithTheCurrentParameters) {
    Make(true);
    ASSERT_TRUE(manager->isUseHwEncoder());
    PipelineErrors errors;
    hw->setResetResult(false);
    manager->startVideoLiveStream(&engine);
    Capture(640, 480, 0);
    ASSERT_TRUE(sw->waitForResets(1));
    Capture(640, 480, 1);
    ASSERT_TRUE(sw->waitForCalls(1));
    EXPECT_FALSE(manager->isUseHwEncoder());
    EXPECT_EQ(sw->videoEncodeParam()->width, 640);
    EXPECT_EQ(sw->videoEncodeParam()->height, 480);
    EXPECT_FALSE(sw->videoEncodeParam()->isUseHwEncoder);
    EXPECT_EQ(sw->resets().front().width, 640);
    EXPECT_TRUE(hw->calls().empty());
    EXPECT_FALSE(engine.videoParamCtxs().back().isHwEncoder);
    EXPECT_FALSE(engine.options().back().flag);
    EXPECT_TRUE(errors.codes().empty());

    // Both fail: the push ends with error 18.
    sw->setResetResult(false);
    // A change to 320 x 240 with the internal encoder failing too leaves no encoder to switch to,
    // so the push ends with error 18.
    Capture(320, 240, 2);
    ASSERT_TRUE(errors.waitFor(1));
    EXPECT_EQ(errors.codes(), std::vector<long>{18});
}

// A header-waiting result only fires the header-wait handler: the start handler is not called and
// the frame is still encoded. A stream-init failure reports error 16, yet encoding goes on, and
// each new push calls the engine's stream init again.
TEST_F(TRVVideoCESManagerTest, StreamInitialisationResultsAndEncoderErrors) {
    Make(false);
    PipelineErrors errors;
    engine.initVideoResult = QZ_ERR_HEADER_WAITING;
    manager->startVideoLiveStream(&engine);
    Capture(360, 640);
    ASSERT_TRUE(sw->waitForCalls(1));
    EXPECT_EQ(headWaits.load(), 1);
    EXPECT_EQ(started.load(), 0);

    ASSERT_TRUE(Stop());
    engine.initVideoResult = QZ_ERR_STREAM_INIT;
    manager->startVideoLiveStream(&engine);
    Capture(360, 640);
    ASSERT_TRUE(errors.waitFor(1));
    EXPECT_EQ(errors.codes()[0], 16);
    ASSERT_TRUE(sw->waitForCalls(2)) << "the loop keeps running";
    EXPECT_EQ(engine.videoInits().size(), 2u) << "each push opens the stream again";

    sw->fail();
    ASSERT_TRUE(errors.waitFor(2));
    EXPECT_EQ(errors.codes()[1], 18);
}

TEST_F(TRVVideoCESManagerTest, EngineRatesAndTheSkipDetector) {
    Make(false);
    engine.rateBitrate = 420000;
    engine.rateFps = 18;
    std::atomic<int> asked{0};
    // skip answers true only on its second query, so frame 1 of frames 0 to 2 is skipped, and two
    // deliveries cover frames 0 and 2. The encoder gets the engine's rates of 420000 and 18, and
    // the engine counts two encodes.
    engine.skip = [&] { return ++asked == 2; };
    manager->startVideoLiveStream(&engine);
    for (int i = 0; i < 3; ++i) Capture(360, 640, i);
    ASSERT_TRUE(sw->waitForDelivered(2));  // the third frame, after the skipped second
    ASSERT_TRUE(Stop());
    EXPECT_EQ(asked.load(), 3);
    EXPECT_EQ(sw->calls().size(), 2u) << "the skipped frame is not encoded";
    ASSERT_FALSE(sw->rates().empty());
    EXPECT_EQ(sw->rates().back(), (std::pair<uint32_t, uint32_t>{420000, 18}));
    EXPECT_EQ(engine.encodeTimes(), 2u);

    // Even after the stop, setVideoParameters goes straight to the encoder and into the manager's
    // parameter context.
    manager->setVideoParameters(800000, 25);
    EXPECT_EQ(sw->rates().back(), (std::pair<uint32_t, uint32_t>{800000, 25}));
    EXPECT_EQ(manager->videoEncParamCtx()->maxBitrate, 800000);
    EXPECT_EQ(manager->videoEncParamCtx()->maxFramerate, 25);
}

// Nineteen key frames are queued in a video-only push whose send loop blocks inside held. The
// first encoded frame makes 20, and with 20 waiting the two further captures are dropped before
// encoding, so the encoder sees only one call.
TEST_F(TRVVideoCESManagerTest, CapturedBuffersAreDroppedWhileTwentyEncodedFramesWait) {
    // The send loop of a video-only push is held in the engine, so encoded frames pile up.
    struct HeldEngine : VideoEngineDouble {
        std::mutex m;
        std::condition_variable c;
        bool release = false;
        // Blocks every send until release is set, so the queue cannot drain.
        uint32_t VideoAvcStreaming(const uint8_t*, int, int64_t, int64_t, bool, const char*, const char*) override {
            std::unique_lock lock(m);
            c.wait(lock, [&] { return release; });
            return QZ_OK;
        }
    } held;
    auto push = MakeVideoOnlyPush();
    auto sender = TRVAVSendManager::shareInstance();
    sender->startAVLiveStream(&held, push);
    for (int i = 0; i < 19; ++i) {
        auto f = std::make_shared<TRVVideoFrame>();
        f->isKeyFrame = true;
        f->timestamp = uint64_t(i);
        sender->sendVideo(f);
    }
    Make(false);
    manager->startVideoLiveStream(&engine);
    Capture(360, 640, 0);
    ASSERT_TRUE(sw->waitForDelivered(1)) << "19 waiting: queued";
    ASSERT_EQ(sender->getVideoBufferQueueCount(), 20) << "the encoded frame made it 20";
    Capture(360, 640, 1);
    Capture(360, 640, 2);
    ASSERT_TRUE(Stop());
    EXPECT_EQ(sw->calls().size(), 1u) << "20 waiting: dropped";
    {
        // held is a local of this test, so the send loop is released and the sender stopped before
        // it goes out of scope.
        std::lock_guard lock(held.m);
        held.release = true;
    }
    held.c.notify_all();
    std::promise<void> stopped;
    sender->stopAVLiveStream([&] { stopped.set_value(); });
    ASSERT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready);
}

// Forty pictures handed over back to back must get stamps that start at 0 for the push and rise
// strictly, even when the clock reads the same millisecond. The last stamp is also what
// getLastVideoCaptureTime reports.
TEST_F(TRVVideoCESManagerTest, FramesCapturedInOneMillisecondStillGetRisingStamps) {
    // A capture queue that falls behind works off its hops back to back, many within one
    // millisecond of the clock; two pictures with one stamp would share a decode time.
    Make(false);
    manager->startVideoLiveStream(&engine);
    constexpr int kBurst = 40;
    std::vector<CMSampleBufferRef> buffers;
    for (int i = 0; i < kBurst; ++i)
        buffers.push_back(MakeTestSampleBuffer(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 360, 640, i, 0));
    for (const auto& b : buffers) manager->captureSampleBuffer(b);
    ASSERT_TRUE(sw->waitForCalls(kBurst));
    auto calls = sw->calls();
    EXPECT_EQ(calls.front().timestamp, 0u) << "the push's first stamp";
    for (size_t i = 1; i < calls.size(); ++i) EXPECT_GT(calls[i].timestamp, calls[i - 1].timestamp) << "frame " << i;
    EXPECT_EQ(manager->getLastVideoCaptureTime(), calls.back().timestamp);
}

// While paused, each capture makes the encoder repeat a copy of the last picture instead of the
// new one. Calls 1 to 3 share one buffer that is not the camera's, and their stamps never fall.
// After resume, the captured buffer itself is encoded.
TEST_F(TRVVideoCESManagerTest, PauseRepeatsAnOwnCopyOfTheLastPictureWithFreshStamps) {
    Make(false);
    manager->startVideoLiveStream(&engine);
    auto camera = MakeTestSampleBuffer(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 360, 640, 0, 0);
    manager->captureSampleBuffer(camera);
    ASSERT_TRUE(sw->waitForCalls(1));
    manager->pauseVideoLiveStream();
    EXPECT_TRUE(manager->isPause());
    for (int i = 0; i < 3; ++i) {
        const size_t before = sw->calls().size();
        Capture(360, 640, 10 + i);
        ASSERT_TRUE(sw->waitForCalls(before + 1));
    }
    auto calls = sw->calls();
    ASSERT_EQ(calls.size(), 4u);
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_NE(calls[i].sampleBuffer, camera) << "the camera's buffer is not held while paused";
        EXPECT_EQ(calls[i].sampleBuffer, calls[1].sampleBuffer) << "the same copy each time";
        EXPECT_GE(calls[i].timestamp, calls[i - 1].timestamp);
    }
    EXPECT_EQ(manager->getLastVideoCaptureTime(), calls.back().timestamp);

    manager->resumeVideoLiveStream();
    auto fresh = MakeTestSampleBuffer(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 360, 640, 20, 0);
    manager->captureSampleBuffer(fresh);
    ASSERT_TRUE(sw->waitForCalls(5));
    EXPECT_EQ(sw->calls().back().sampleBuffer, fresh);
}

// Stopping an idle manager returns false and runs the completion at once. With an encode held in
// flight, stop returns true and marks the manager not living at once, but the completion waits
// until the held pass is released. A capture after the stop is not encoded.
TEST_F(TRVVideoCESManagerTest, StopWaitsForThePassInFlight) {
    Make(false);
    {
        std::promise<void> done;
        EXPECT_FALSE(manager->stopVideoLiveStream([&] { done.set_value(); }));
        EXPECT_EQ(done.get_future().wait_for(0s), std::future_status::ready) << "idle: the completion runs at once";
    }
    manager->startVideoLiveStream(&engine);
    sw->setHold(true);
    Capture(360, 640);
    ASSERT_TRUE(sw->waitForCalls(1));
    std::promise<void> done;
    auto stopped = done.get_future();
    EXPECT_TRUE(manager->stopVideoLiveStream([&] { done.set_value(); }));
    EXPECT_FALSE(manager->isLiving());
    EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
    sw->setHold(false);
    EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
    manager->captureSampleBuffer(MakeTestSampleBuffer(kCVPixelFormatType_32BGRA, 360, 640, 1, 0));
    EXPECT_EQ(sw->calls().size(), 1u);
}

// Two hundred pictures are captured in a row before the stop. The next push must start with a last
// capture time of 0, encode none of the first push's buffers, and stamp its frames below 1000 from
// its own start.
TEST_F(TRVVideoCESManagerTest, CaptureHopsOfAStoppedPushStayOutOfTheNextOne) {
    Make(false);
    manager->startVideoLiveStream(&engine);
    std::set<CMSampleBuffer*> firstPush;
    for (int i = 0; i < 200; ++i) {
        auto b = MakeTestSampleBuffer(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 360, 640, i, 0);
        // Raw pointers are kept so that buffers of the first push can be recognised in the second.
        firstPush.insert(b.get());
        manager->captureSampleBuffer(b);
    }
    ASSERT_TRUE(Stop());
    TRVAVBaseTimer::shareInstance()->stopLiving();
    TRVAVBaseTimer::shareInstance()->startLiving();
    const size_t before = sw->calls().size();
    manager->startVideoLiveStream(&engine);
    EXPECT_EQ(manager->getLastVideoCaptureTime(), 0u);
    auto b = MakeTestSampleBuffer(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 360, 640, 999, 0);
    manager->captureSampleBuffer(b);
    ASSERT_TRUE(sw->waitForCalls(before + 1));
    ASSERT_TRUE(Stop());
    auto calls = sw->calls();
    for (size_t i = before; i < calls.size(); ++i) {
        EXPECT_EQ(firstPush.count(calls[i].sampleBuffer.get()), 0u) << "a buffer of the first push was encoded in the second";
        EXPECT_LT(calls[i].timestamp, 1000u) << "stamps start afresh";
    }
    EXPECT_EQ(engine.videoInits().size(), 2u);
}

// switchVideoStreamingQuality(4) sets the configuration and the parameter context to 720 wide at
// once. The encoder is reset only when a 720 x 1280 buffer arrives, and 360 x 640 buffers in
// between are encoded without a reset.
TEST_F(TRVVideoCESManagerTest, QualitySwitchTakesEffectWhenBuffersOfTheNewSizeArrive) {
    Make(false);
    manager->startVideoLiveStream(&engine);
    Capture(360, 640, 0);
    ASSERT_TRUE(sw->waitForCalls(1));
    manager->switchVideoStreamingQuality(4);  // 1280 x 720, portrait
    EXPECT_EQ(config->videoStreamingQuality, 4);
    EXPECT_EQ(manager->videoEncParamCtx()->width, 720);
    Capture(360, 640, 1);
    ASSERT_TRUE(sw->waitForCalls(2));
    EXPECT_TRUE(sw->resets().empty());
    Capture(720, 1280, 2);
    ASSERT_TRUE(sw->waitForResets(1));
    // The engine is told after the encoder is reset: the next frame is encoded once that is done.
    Capture(720, 1280, 3);
    ASSERT_TRUE(sw->waitForCalls(3));
    EXPECT_EQ(sw->resets()[0].width, 720);
    EXPECT_EQ(sw->resets()[0].height, 1280);
    EXPECT_EQ(engine.videoParamCtxs().back().height, 1280);
}

// Runs the real hardware encoder with B-frames enabled by the configuration, over two pushes. Each
// push must begin with a key frame, keep decode times from falling, and start from the same first
// timestamp.
TEST_F(TRVVideoCESManagerTest, EachPushOfTheHardwareEncoderStampsFromItsOwnStart) {
    // Capture stamps restart with every push; the hardware encoder's decode-time clock (which
    // keeps B-frame decode times >= 0 and rising) must restart with them, or the second push's
    // video runs ahead of its audio by the first push's length.
    TRVVideoEncoderFactory factory;
    factory.makeInternalEncoder = [](const std::shared_ptr<TRVVideoEncodeParam>& p) {
        return std::make_shared<ScriptedEncoder>(p);
    };
    std::shared_ptr<TRVVideoHWEncoder> hardware;
    factory.makeHardwareEncoder = [&hardware](const std::shared_ptr<TRVVideoEncodeParam>& p) {
        hardware = TRVVideoHWEncoder::initWithVideoParaCtx(p);
        return hardware;
    };
    factory.systemVersion = [] { return 12.0; };
    ASSERT_TRUE(config->isUseHwBFrame);
    manager = TRVVideoCESManager::initWithVideoConfiguration(config, true, factory);
    ASSERT_NE(manager, nullptr);
    ASSERT_NE(hardware, nullptr);
    ASSERT_TRUE(manager->encoderManager()->isUseHwEncoder());
    auto receiver = Attach(hardware);

    std::vector<std::vector<std::shared_ptr<TRVVideoFrame>>> pushes;
    for (int push = 0; push < 2; ++push) {
        // The timer is restarted before each push so that capture stamps start again from the
        // beginning.
        TRVAVBaseTimer::shareInstance()->stopLiving();
        TRVAVBaseTimer::shareInstance()->startLiving();
        receiver->reset();
        manager->startVideoLiveStream(&engine);
        for (int i = 0; i < 12; ++i) Capture(360, 640, i);
        ASSERT_TRUE(receiver->waitForFrames(6)) << "push " << push;
        ASSERT_TRUE(Stop());
        pushes.push_back(receiver->frames());
    }
    for (size_t push = 0; push < pushes.size(); ++push) {
        const auto& frames = pushes[push];
        EXPECT_TRUE(frames.front()->isKeyFrame) << "push " << push;
        for (size_t i = 1; i < frames.size(); ++i)
            EXPECT_GE(frames[i]->dts, frames[i - 1]->dts) << "push " << push << " frame " << i;
    }
    ASSERT_GT(pushes[0].back()->timestamp, pushes[0].front()->timestamp);
    // Equal first stamps show that the second push's stamps are not offset by the length of the
    // first push.
    EXPECT_EQ(pushes[1].front()->timestamp, pushes[0].front()->timestamp) << "the second push starts afresh";
}
