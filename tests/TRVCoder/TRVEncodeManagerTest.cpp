// The encode managers with fake encoders: which encoder becomes active, switching, and the
// relay of frames, errors and log lines up to the pipeline manager.

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "TRVAVCoder/TRVAudioCoder/TRVAudioEncodeManager.h"
#include "TRVAVCoder/TRVVideoCoder/TRVPlginManager.h"
#include "TRVAVCoder/TRVVideoCoder/TRVVideoEncodeManager.h"
#include "TRVCoderTestSupport.h"

namespace {

// ---- fakes ----

class FakeVideoEncoder : public TRVVideoOriginEncoder {
public:
    // `kind` records which factory maker built this fake; `kindOf` reads it.
    FakeVideoEncoder(std::string kind, std::shared_ptr<TRVVideoEncodeParam> param)
        : TRVVideoOriginEncoder(std::move(param)), kind(std::move(kind)) {}

    // Delivers synchronously on the calling thread: it builds a frame with the given timestamp and
    // a fixed payload and hands it to the delegate if one is set. `encodeCalls` counts calls
    // whether or not anyone receives the frame.
    void encodeSampleBuffer(const CMSampleBufferRef& sampleBuffer, uint64_t timeStamp) override {
        ++encodeCalls;
        auto frame = std::make_shared<TRVVideoFrame>();
        frame->timestamp = timeStamp;
        frame->data = {0, 0, 0, 1, 0x65};
        if (auto receiver = delegate()) receiver->videoEncodeFrame(frame);
    }
    // Stores the last rate so tests can tell which encoder received it.
    void setVideoRate(uint32_t bitrate, uint32_t framerate) override { rate = {bitrate, framerate}; }
    // Answers whatever the test put in `resetResult`, so a test can prove the manager forwards the
    // encoder's own result.
    bool resetCompressionSession() override { return resetResult; }
    void nextFrameForceIFrame() override { ++forcedKeyFrames; }

    // Reports an OSStatus-domain error with code -1 through the delegate, as a failing encoder
    // would.
    void fail() {
        if (auto receiver = delegate()) receiver->videoEncodeError(NSError::make(NSOSStatusErrorDomain, -1));
    }
    // Routes the line through `logDelegate`, not `delegate`, so the manager's log relay is
    // exercised separately.
    void log(const std::string& line) {
        if (auto receiver = logDelegate()) receiver->videoDDLog(line);
    }

    std::string kind;
    int encodeCalls = 0;
    std::pair<uint32_t, uint32_t> rate{0, 0};
    bool resetResult = true;
    int forcedKeyFrames = 0;
};

class FakeAudioEncoder : public TRVAudioOriginEncoder {
public:
    FakeAudioEncoder(std::string kind, std::shared_ptr<TRVAudioEncodeParam> param)
        : TRVAudioOriginEncoder(std::move(param)), kind(std::move(kind)) {}

    void encodeAudioBuffer(const std::vector<uint8_t>& pcm, uint64_t timeStamp) override {
        ++encodeCalls;
        auto frame = std::make_shared<TRVAudioFrame>();
        frame->timestamp = timeStamp;
        // Copies at most the first 8 bytes; a shorter block is copied whole.
        frame->data.assign(pcm.begin(), pcm.begin() + std::min<size_t>(pcm.size(), 8));
        if (auto receiver = delegate()) receiver->audioEncodeFrame(frame);
    }
    void log(const std::string& line) {
        if (auto receiver = logDelegate()) receiver->externalDDLog(line);
    }

    std::string kind;
    int encodeCalls = 0;
};

// Stands in for a pipeline manager: records what the encode manager hands up.
class Recorder : public TRVVideoEncodeManagerDelegate,
                 public TRVAudioEncodeManagerDelegate,
                 public TRVAVCoderExternalDDLogDelegate {
public:
    // Also records the label of the dispatch queue it runs on, to check which thread relayed each
    // frame.
    void videoEncodeManagerFrame(const std::shared_ptr<TRVVideoFrame>& frame) override {
        std::lock_guard lock(mutex);
        videoFrames.push_back(frame);
        threads.push_back(dispatch_current_queue_label());
    }
    void videoEncodeManagerError(const NSErrorPtr& error) override {
        std::lock_guard lock(mutex);
        errors.push_back(error);
    }
    void audioEncodeManagerFrame(const std::shared_ptr<TRVAudioFrame>& frame) override {
        std::lock_guard lock(mutex);
        audioFrames.push_back(frame);
    }
    void audioEncodeManagerError(const NSErrorPtr& error) override {
        std::lock_guard lock(mutex);
        errors.push_back(error);
    }
    void externalDDLog(const std::string& line) override {
        std::lock_guard lock(mutex);
        logs.push_back(line);
    }

    // Callbacks can arrive from other dispatch queues, so every vector is touched only under this
    // lock.
    std::mutex mutex;
    std::vector<std::shared_ptr<TRVVideoFrame>> videoFrames;
    std::vector<std::shared_ptr<TRVAudioFrame>> audioFrames;
    // Parallel to `videoFrames`: entry i is the queue label where frame i arrived.
    std::vector<std::string> threads;
    std::vector<NSErrorPtr> errors;
    std::vector<std::string> logs;
};

// A valid parameter set; only the hardware request changes between callers.
std::shared_ptr<TRVVideoEncodeParam> videoParam(bool hardware) {
    auto param = std::make_shared<TRVVideoEncodeParam>();
    param->width = 360;
    param->height = 640;
    param->maxBitrate = param->startBitrate = param->targetBitrate = 500000;
    param->minBitrate = 250000;
    param->maxFramerate = 20;
    param->gopSize = 40;
    param->isUseHwEncoder = hardware;
    return param;
}

// Makers that hand out fakes; what each made is kept for inspection.
struct VideoFakes {
    // Defaults describe a system with working hardware encoding. Clearing `hardwareSessionWorks`
    // makes the hardware maker answer null.
    double systemVersion = 9.0;
    bool hardwareSessionWorks = true;
    std::shared_ptr<FakeVideoEncoder> internal, external, hardware;

    // The makers capture `this`, so a `VideoFakes` must outlive every use of the factory. Each
    // make overwrites the stored pointer, which therefore holds the latest encoder of that kind.
    TRVVideoEncoderFactory factory() {
        TRVVideoEncoderFactory f;
        f.makeInternalEncoder = [this](const auto& p) { return internal = std::make_shared<FakeVideoEncoder>("internal", p); };
        f.makeExternalEncoder = [this](const auto& p) { return external = std::make_shared<FakeVideoEncoder>("external", p); };
        f.makeHardwareEncoder = [this](const auto& p) -> std::shared_ptr<TRVVideoOriginEncoder> {
            if (!hardwareSessionWorks) return nullptr;
            return hardware = std::make_shared<FakeVideoEncoder>("hardware", p);
        };
        // Read through a lambda, so the version in force when the manager asks is the one used.
        f.systemVersion = [this] { return systemVersion; };
        return f;
    }
};

// Null or any non-fake encoder reads as `"none"`.
std::string kindOf(const std::shared_ptr<TRVVideoOriginEncoder>& encoder) {
    auto fake = std::dynamic_pointer_cast<FakeVideoEncoder>(encoder);
    return fake ? fake->kind : "none";
}

class TRVVideoEncodeManagerTest : public ::testing::Test {
protected:
    // Clears the plug-in singleton before and after each test, so a registration cannot change
    // which software encoder another test gets.
    void SetUp() override { TRVPlginManager::destoryInstance(); }
    void TearDown() override { TRVPlginManager::destoryInstance(); }

    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    VideoFakes fakes;
};

}  // namespace

// The hardware encoder is made whenever the system version allows, even when not requested (case
// 3), but it becomes active only when requested. Version 7.1 gets none at all.
TEST_F(TRVVideoEncodeManagerTest, CreationChoosesTheActiveEncoder) {
    struct Case {
        const char* name;
        bool plugin;
        bool hwRequested;
        double systemVersion;
        bool sessionWorks;
        const char* software;
        const char* hardware;
        const char* active;
        std::vector<std::string> logs;
    } cases[] = {
        {"hardware requested and available", false, true, 9.0, true, "internal", "hardware", "hardware",
         {"videoEncoder init", "videoEncoder init sw internal", "videoEncoder use hwEncoder"}},
        {"hardware requested, no session", false, true, 9.0, false, "internal", "none", "internal",
         {"videoEncoder init", "videoEncoder init sw internal", "videoEncoder use swEncoder"}},
        {"hardware not requested still made", false, false, 8.0, true, "internal", "hardware", "internal",
         {"videoEncoder init", "videoEncoder init sw internal", "videoEncoder use swEncoder"}},
        {"old system has no hardware", false, true, 7.1, true, "internal", "none", "internal",
         {"videoEncoder init", "videoEncoder init sw internal", "videoEncoder use swEncoder"}},
        {"registered plug-in replaces the software encoder", true, false, 9.0, true, "external", "hardware", "external",
         {"videoEncoder init", "videoEncoder init sw external", "videoEncoder use swEncoder"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The registered maker answers null; only the fact of a registration matters, and it
        // switches the software encoder to the external maker.
        if (c.plugin) TRVPlginManager::sharedManager()->registerH264EncodePlgin([] { return nullptr; });
        // A fresh recorder per case, so the expected log list is compared from its first line.
        auto log = std::make_shared<Recorder>();
        VideoFakes made;
        made.systemVersion = c.systemVersion;
        made.hardwareSessionWorks = c.sessionWorks;
        auto manager = TRVVideoEncodeManager::initWithVideoParaCtx(videoParam(c.hwRequested), log, made.factory());
        ASSERT_NE(manager, nullptr);
        EXPECT_EQ(kindOf(manager->swEncoder()), c.software);
        EXPECT_EQ(kindOf(manager->hwEncoder()), c.hardware);
        EXPECT_EQ(kindOf(manager->originEncoder()), c.active);
        EXPECT_EQ(manager->isUseHwEncoder(), std::string(c.active) == "hardware");
        EXPECT_EQ(log->logs, c.logs);
        // Only the active encoder reports to the manager.
        EXPECT_NE(manager->originEncoder()->delegate(), nullptr);
        if (auto hw = manager->hwEncoder(); hw && hw != manager->originEncoder()) {
            EXPECT_EQ(hw->delegate(), nullptr);
        }
    }
}

TEST_F(TRVVideoEncodeManagerTest, FramesErrorsAndLogsReachThePipelineManager) {
    auto manager = TRVVideoEncodeManager::initWithVideoParaCtx(videoParam(false), recorder, fakes.factory());
    ASSERT_NE(manager, nullptr);
    manager->setDelegate(recorder);
    auto buffer = makeEmptySampleBuffer();

    // Synchronous encoder on the encode queue.
    auto encodeQueue = dispatch_queue_create("com.zembrix.videoEncodeQueue");
    // The fake delivers inside `encodeSampleBuffer`, so the first recorded label is the encode
    // queue's.
    dispatch_sync(encodeQueue, [&] { EXPECT_TRUE(manager->encodeSampleBuffer(buffer, 40)); });
    // An encoder that delivers on its own callback thread.
    auto callbackQueue = dispatch_queue_create("com.zembrix.test.vtcallback");
    std::promise<void> delivered;
    // Calls the encoder's delegate directly from another queue, as an asynchronous encoder
    // callback would. The expected labels show the manager relays on the delivering thread without
    // moving to another queue.
    dispatch_async(callbackQueue, [&] {
        auto frame = std::make_shared<TRVVideoFrame>();
        frame->timestamp = 80;
        fakes.internal->delegate()->videoEncodeFrame(frame);
        delivered.set_value();
    });
    // Waits for the callback before reading, so the recorder already holds both frames.
    ASSERT_EQ(delivered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    fakes.internal->fail();
    fakes.internal->log("openh264 ready");

    // The lock is held to the end of the test, covering every read below.
    std::lock_guard lock(recorder->mutex);
    ASSERT_EQ(recorder->videoFrames.size(), 2u);
    EXPECT_EQ(recorder->videoFrames[0]->timestamp, 40u);
    EXPECT_EQ(recorder->videoFrames[1]->timestamp, 80u);
    EXPECT_EQ(recorder->threads, (std::vector<std::string>{"com.zembrix.videoEncodeQueue", "com.zembrix.test.vtcallback"}));
    ASSERT_EQ(recorder->errors.size(), 1u);
    EXPECT_EQ(recorder->errors[0]->domain, NSOSStatusErrorDomain);
    EXPECT_EQ(recorder->errors[0]->code, -1);
    EXPECT_EQ(recorder->logs.back(), "openh264 ready");
}

// With hardware active, rate, forced key frame and reset calls all reach the hardware fake. The
// software fake keeps its initial rate of {0,0}.
TEST_F(TRVVideoEncodeManagerTest, CallsGoToTheActiveEncoderOnly) {
    auto manager = TRVVideoEncodeManager::initWithVideoParaCtx(videoParam(true), recorder, fakes.factory());
    ASSERT_NE(manager, nullptr);
    manager->setVideoRate(800000, 15);
    manager->nextFrameForceIFrame();
    fakes.hardware->resetResult = false;
    EXPECT_FALSE(manager->resetCompressionSession());
    EXPECT_EQ(fakes.hardware->rate, (std::pair<uint32_t, uint32_t>{800000, 15}));
    EXPECT_EQ(fakes.hardware->forcedKeyFrames, 1);
    EXPECT_EQ(fakes.internal->rate, (std::pair<uint32_t, uint32_t>{0, 0}));

    // The new parameter pointer goes to the active encoder only; the software encoder still holds
    // the original pointer.
    auto original = manager->videoEncodeParam();
    auto resized = videoParam(true);
    resized->width = 640;
    resized->height = 360;
    EXPECT_TRUE(manager->setVideoEncodeParam(resized));
    EXPECT_EQ(fakes.hardware->videoEncodeParam(), resized);
    EXPECT_EQ(fakes.internal->videoEncodeParam(), original);

    // After the switch the software encoder still has the parameters it was made with.
    ASSERT_TRUE(manager->requestSwitchEncoder());
    EXPECT_EQ(manager->originEncoder(), fakes.internal);
    EXPECT_EQ(fakes.internal->videoEncodeParam(), original);
}

TEST_F(TRVVideoEncodeManagerTest, SwitchingExchangesEncodersAndFailsWithoutHardware) {
    auto manager = TRVVideoEncodeManager::initWithVideoParaCtx(videoParam(true), recorder, fakes.factory());
    ASSERT_NE(manager, nullptr);
    manager->setDelegate(recorder);

    ASSERT_TRUE(manager->requestSwitchEncoder());
    EXPECT_FALSE(manager->isUseHwEncoder());
    EXPECT_EQ(manager->originEncoder(), fakes.internal);
    EXPECT_EQ(recorder->logs.back(), "hwEncoder switch to swEncoder");
    // The old encoder keeps its delegates: a late frame from it still arrives.
    EXPECT_NE(fakes.hardware->delegate(), nullptr);
    // After the switch, encoding reaches the software fake only.
    manager->encodeSampleBuffer(makeEmptySampleBuffer(), 7);
    EXPECT_EQ(fakes.internal->encodeCalls, 1);
    EXPECT_EQ(fakes.hardware->encodeCalls, 0);

    ASSERT_TRUE(manager->requestSwitchEncoder());
    EXPECT_TRUE(manager->isUseHwEncoder());
    EXPECT_EQ(recorder->logs.back(), "h264Encoder switch to hwEncoder");

    // No hardware encoder exists here, so the switch fails, logs a line and leaves the software
    // encoder active.
    VideoFakes noHardware;
    noHardware.hardwareSessionWorks = false;
    auto softwareOnly = TRVVideoEncodeManager::initWithVideoParaCtx(videoParam(true), recorder, noHardware.factory());
    ASSERT_NE(softwareOnly, nullptr);
    EXPECT_FALSE(softwareOnly->requestSwitchEncoder());
    EXPECT_EQ(recorder->logs.back(), "videoEncoder requestSwitchEncoder failed");
    EXPECT_EQ(softwareOnly->originEncoder(), noHardware.internal);
}

TEST_F(TRVVideoEncodeManagerTest, BadInputIsRefusedWithoutReachingTheEncoder) {
    // A null parameter, a negative width and an empty factory each make creation answer null.
    EXPECT_EQ(TRVVideoEncodeManager::initWithVideoParaCtx(nullptr, recorder, fakes.factory()), nullptr);
    auto negative = videoParam(false);
    negative->width = -360;
    EXPECT_EQ(TRVVideoEncodeManager::initWithVideoParaCtx(negative, recorder, fakes.factory()), nullptr);
    EXPECT_EQ(TRVVideoEncodeManager::initWithVideoParaCtx(videoParam(false), recorder, TRVVideoEncoderFactory{}),
              nullptr);  // no software encoder to be had

    auto manager = TRVVideoEncodeManager::initWithVideoParaCtx(videoParam(false), recorder, fakes.factory());
    ASSERT_NE(manager, nullptr);
    manager->setDelegate(recorder);
    // A null buffer is refused before the encoder is called, so `encodeCalls` stays 0.
    EXPECT_FALSE(manager->encodeSampleBuffer(nullptr, 1));
    EXPECT_EQ(fakes.internal->encodeCalls, 0);
    auto kept = manager->videoEncodeParam();
    // Refused parameter updates leave both the manager's and the encoder's parameter pointer
    // unchanged.
    EXPECT_FALSE(manager->setVideoEncodeParam(nullptr));
    EXPECT_FALSE(manager->setVideoEncodeParam(negative));
    EXPECT_EQ(manager->videoEncodeParam(), kept);
    EXPECT_EQ(fakes.internal->videoEncodeParam(), kept);

    // A null frame from the encoder is not relayed.
    manager->videoEncodeFrame(nullptr);  // an encoder handing up nothing
    EXPECT_TRUE(recorder->videoFrames.empty());

    // A pipeline manager that went away: relays are skipped.
    manager->setDelegate(std::weak_ptr<TRVVideoEncodeManagerDelegate>());
    manager->setLogDelegate(std::weak_ptr<TRVAVCoderExternalDDLogDelegate>());
    EXPECT_TRUE(manager->encodeSampleBuffer(makeEmptySampleBuffer(), 2));
    fakes.internal->fail();
    fakes.internal->log("nobody listens");
    EXPECT_TRUE(recorder->videoFrames.empty());
    EXPECT_TRUE(recorder->errors.empty());
}

// A plug-in registration lasts only as long as the manager that used it. The next manager falls
// back to the internal encoder and overwrites `fakes.internal`.
TEST_F(TRVVideoEncodeManagerTest, RegisteredPluginIsForgottenWithTheManager) {
    TRVPlginManager::sharedManager()->registerH264EncodePlgin([] { return nullptr; });
    {
        auto manager = TRVVideoEncodeManager::initWithVideoParaCtx(videoParam(false), recorder, fakes.factory());
        ASSERT_NE(manager, nullptr);
        EXPECT_EQ(manager->swEncoder(), fakes.external);
        EXPECT_TRUE(TRVPlginManager::sharedManager()->getH264EncodePluginClass());
    }
    EXPECT_FALSE(TRVPlginManager::sharedManager()->getH264EncodePluginClass());
    auto next = TRVVideoEncodeManager::initWithVideoParaCtx(videoParam(false), recorder, fakes.factory());
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->swEncoder(), fakes.internal);
}

// ---- audio ----

namespace {

// A valid audio parameter set; only the hardware request varies.
std::shared_ptr<TRVAudioEncodeParam> audioParam(bool hardware) {
    auto param = std::make_shared<TRVAudioEncodeParam>();
    param->samplerate = 44100;
    param->numOfChannels = 1;
    param->frameSize = 2048;
    param->bitrate = 64000;
    param->isUseHwEncoder = hardware;
    return param;
}

// `hardwareMade` counts calls to the hardware maker even when it answers null.
struct AudioFakes {
    bool converterWorks = true;
    int hardwareMade = 0;
    std::shared_ptr<FakeAudioEncoder> aac, hardware;

    TRVAudioEncoderFactory factory() {
        TRVAudioEncoderFactory f;
        f.makeAACEncoder = [this](const auto& p) { return aac = std::make_shared<FakeAudioEncoder>("aac", p); };
        f.makeHardwareEncoder = [this](const auto& p) -> std::shared_ptr<TRVAudioOriginEncoder> {
            ++hardwareMade;
            if (!converterWorks) return nullptr;
            return hardware = std::make_shared<FakeAudioEncoder>("hardware", p);
        };
        return f;
    }
};

}  // namespace

// The hardware maker is called only when hardware is requested. The AAC encoder is made in every
// case and becomes active whenever hardware is missing.
TEST(TRVAudioEncodeManager, CreationChoosesTheActiveEncoder) {
    struct Case {
        bool hwRequested;
        bool converterWorks;
        const char* active;
        int hardwareMade;
        std::vector<std::string> logs;
    } cases[] = {
        {true, true, "hardware", 1, {"audioEncoder init", "audioEncoder use hwEncoder"}},
        {true, false, "aac", 1, {"audioEncoder init", "audioEncoder use aacEncoder"}},
        {false, true, "aac", 0, {"audioEncoder init", "audioEncoder use aacEncoder"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.active);
        auto recorder = std::make_shared<Recorder>();
        AudioFakes fakes;
        fakes.converterWorks = c.converterWorks;
        auto manager = TRVAudioEncodeManager::initWithAudioParaCtx(audioParam(c.hwRequested), recorder, fakes.factory());
        ASSERT_NE(manager, nullptr);
        auto active = std::dynamic_pointer_cast<FakeAudioEncoder>(manager->originEncoder());
        ASSERT_NE(active, nullptr);
        EXPECT_EQ(active->kind, c.active);
        EXPECT_EQ(manager->isUseHwEncoder(), std::string(c.active) == "hardware");
        EXPECT_EQ(fakes.hardwareMade, c.hardwareMade);
        EXPECT_NE(manager->aacEncoder(), nullptr);
        EXPECT_EQ(recorder->logs, c.logs);
    }
}

TEST(TRVAudioEncodeManager, FramesAndLogsReachThePipelineManager) {
    auto recorder = std::make_shared<Recorder>();
    AudioFakes fakes;
    auto manager = TRVAudioEncodeManager::initWithAudioParaCtx(audioParam(false), recorder, fakes.factory());
    ASSERT_NE(manager, nullptr);
    manager->setDelegate(recorder);

    // 2048 bytes of `0x11`; the fake keeps only the first 8 of them.
    std::vector<uint8_t> pcm(2048, 0x11);
    EXPECT_TRUE(manager->encodeAudioBuffer(pcm, 23));
    fakes.aac->log("aac ready");
    ASSERT_EQ(recorder->audioFrames.size(), 1u);
    EXPECT_EQ(recorder->audioFrames[0]->timestamp, 23u);
    EXPECT_EQ(recorder->logs.back(), "aac ready");

    // Bad input: an empty block, null parameters, negative sizes.
    EXPECT_FALSE(manager->encodeAudioBuffer({}, 24));
    EXPECT_EQ(fakes.aac->encodeCalls, 1);
    manager->audioEncodeFrame(nullptr);
    EXPECT_EQ(recorder->audioFrames.size(), 1u);
    EXPECT_EQ(TRVAudioEncodeManager::initWithAudioParaCtx(nullptr, recorder, fakes.factory()), nullptr);
    auto negative = audioParam(false);
    negative->frameSize = -2048;
    EXPECT_EQ(TRVAudioEncodeManager::initWithAudioParaCtx(negative, recorder, fakes.factory()), nullptr);
    EXPECT_EQ(TRVAudioEncodeManager::initWithAudioParaCtx(audioParam(false), recorder, TRVAudioEncoderFactory{}), nullptr);
}

// Failures are counted across the manager's life. The first five go unreported, and the sixth and
// every later one each report an error.
TEST(TRVAudioEncodeManager, EveryCodecFailureFromTheSixthIsReported) {
    auto recorder = std::make_shared<Recorder>();
    AudioFakes fakes;
    auto manager = TRVAudioEncodeManager::initWithAudioParaCtx(audioParam(false), recorder, fakes.factory());
    ASSERT_NE(manager, nullptr);
    manager->setDelegate(recorder);

    std::vector<size_t> errorsAfter;
    for (int failure = 1; failure <= 7; ++failure) {
        if (failure == 3) manager->encodeAudioBuffer(std::vector<uint8_t>(2048), 1);  // a success resets nothing
        fakes.aac->audioEncodeError();
        errorsAfter.push_back(recorder->errors.size());
    }
    // Traced over seven failures: counts stay 0 through the fifth, then reach 1 and 2.
    EXPECT_EQ(errorsAfter, (std::vector<size_t>{0, 0, 0, 0, 0, 1, 2}));
    EXPECT_EQ(recorder->errors.back()->domain, NSOSStatusErrorDomain);
    EXPECT_EQ(recorder->errors.back()->code, -1);
    EXPECT_TRUE(recorder->errors.back()->userInfo.empty());
}
