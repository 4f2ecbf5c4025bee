// The plug-in registry and adapter: a registered application encoder class replaces OpenH264 in
// a new encode manager, receives I420 pictures of the captured size (scaled after an encode-size
// change) with one key-frame request per nextFrameForceIFrame, its frames (from any thread) reach
// the pipeline, and the registration is forgotten with the manager.

#include <gtest/gtest.h>

#include <thread>

#include "TRVAVCoder/TRVVideoCoder/TRVExternalH264Encoder.h"
#include "TRVAVCoder/TRVVideoCoder/TRVPlginManager.h"
#include "TRVAVCoder/TRVVideoCoder/TRVVideoEncodeManager.h"
#include "VideoCoderTestSupport.h"
#include "tests/support/h264/TestPictures.h"

using namespace trv::test;

namespace {

// One entry per encodeFrame call; a null frame records 0 x 0.
struct Received {
    int width = 0;
    int height = 0;
    uint64_t timestamp = 0;
    bool keyFrame = false;
};

// An application's encoder: records what it gets and answers each picture from another thread.
class RecordingPlugin : public TRVEncoderPlginDelegate {
public:
    void setDelegate(std::weak_ptr<TRVVideoEncoderPlginDelegate> delegate) override { delegate_ = std::move(delegate); }
    // Records the width the plug-in is set up with, or -1 for null parameters; the test expects
    // the manager's 640.
    int32_t setupVideoParaCtx(const std::shared_ptr<TRVVideoEncodeParam>& param) override {
        setupWidth = param ? param->width : -1;
        return 7;
    }
    void encodeFrame(const std::shared_ptr<TRVI420Frame>& frame, uint64_t timeStamp, bool keyFrame) override {
        received.push_back({frame ? frame->width() : 0, frame ? frame->height() : 0, timeStamp, keyFrame});
        auto out = std::make_shared<TRVVideoFrame>();
        out->timestamp = timeStamp;
        out->isKeyFrame = keyFrame;
        out->data = {0, 0, 0, 1, 0x65, 0x88};
        // The frame is handed back on a separate thread that is joined before encodeFrame returns.
        // It therefore arrives from another thread yet is already delivered when the manager's
        // call returns, so the test can count frames right after encoding. The thread locks its
        // own copy of the weak delegate, so a delegate already gone just drops the frame.
        std::thread([delegate = delegate_, out] {
            if (auto d = delegate.lock()) d->videoEncodeFrame(out);
        }).join();
    }
    void setVideoRate(uint32_t bitrate, uint32_t framerate) override { rate = {bitrate, framerate}; }
    // The answer passes through the manager unchanged: its resetCompressionSession below yields
    // false because resetAnswer stays false.
    bool resetCompressionSession() override { return resetAnswer; }
    void setVideoEncodeParam(const std::shared_ptr<TRVVideoEncodeParam>& param) override { lastParamWidth = param->width; }

    std::weak_ptr<TRVVideoEncoderPlginDelegate> delegate_;
    std::vector<Received> received;
    std::pair<uint32_t, uint32_t> rate{0, 0};
    bool resetAnswer = false;
    int64_t setupWidth = 0;
    int64_t lastParamWidth = 0;
};

// Frames and log lines can arrive from the plug-in's thread, so both lists are guarded by mutex.
class ManagerReceiver : public TRVVideoEncodeManagerDelegate, public TRVAVCoderExternalDDLogDelegate {
public:
    void videoEncodeManagerFrame(const std::shared_ptr<TRVVideoFrame>& frame) override {
        std::lock_guard lock(mutex);
        frames.push_back(frame);
    }
    void externalDDLog(const std::string& line) override {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    }
    std::mutex mutex;
    std::vector<std::shared_ptr<TRVVideoFrame>> frames;
    std::vector<std::string> lines;
};

}  // namespace

TEST(TRVExternalH264Encoder, ARegisteredClassReplacesTheBuiltInEncoder) {
    // Clears the singleton registry first so that no registration from an earlier test is in
    // place.
    TRVPlginManager::destoryInstance();
    std::shared_ptr<RecordingPlugin> plugin;
    // The registration is a factory. plugin is filled only when the manager builds its encoder,
    // which the later non-null check confirms.
    TRVPlginManager::sharedManager()->registerH264EncodePlgin([&plugin] {
        plugin = std::make_shared<RecordingPlugin>();
        return plugin;
    });
    ASSERT_TRUE(TRVExternalH264Encoder::isExist());

    auto receiver = std::make_shared<ManagerReceiver>();
    auto manager = TRVVideoEncodeManager::initWithVideoParaCtx(MakeParam(640, 480), receiver);
    ASSERT_NE(manager, nullptr);
    manager->setDelegate(receiver);
    ASSERT_NE(std::dynamic_pointer_cast<TRVExternalH264Encoder>(manager->originEncoder()), nullptr);
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->setupWidth, 640);

    // Pictures of the captured size, one key-frame request after nextFrameForceIFrame.
    for (int i = 0; i < 4; ++i) {
        // The request is made once, before frame 1, so only frame 1 may be a key frame; frames 2
        // and 3 show that it does not stay on.
        if (i == 1) manager->nextFrameForceIFrame();
        manager->encodeSampleBuffer(MakeTestSampleBuffer(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 640, 480, i, 0),
                                    uint64_t(100 + i));
    }
    ASSERT_EQ(plugin->received.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(plugin->received[i].width, 640);
        EXPECT_EQ(plugin->received[i].timestamp, uint64_t(100 + i));
        EXPECT_EQ(plugin->received[i].keyFrame, i == 1);
    }
    {
        std::lock_guard lock(receiver->mutex);
        ASSERT_EQ(receiver->frames.size(), 4u);
        EXPECT_TRUE(receiver->frames[1]->isKeyFrame);
    }

    // A new encode size: the plug-in gets the parameters and pictures scaled to the new width.
    auto smaller = MakeParam(320, 240);
    manager->setVideoEncodeParam(smaller);
    EXPECT_EQ(plugin->lastParamWidth, 320);
    // A 640 x 480 BGRA picture sent after the change must reach the plug-in as a 320 x 240 I420
    // picture.
    manager->encodeSampleBuffer(MakeTestSampleBuffer(kCVPixelFormatType_32BGRA, 640, 480, 9, 0), 200);
    EXPECT_EQ(plugin->received.back().width, 320);
    EXPECT_EQ(plugin->received.back().height, 240);

    manager->setVideoRate(300000, 15);
    EXPECT_EQ(plugin->rate, (std::pair<uint32_t, uint32_t>{300000, 15}));
    EXPECT_FALSE(manager->resetCompressionSession());

    // Destroying the manager must also drop the registration.
    manager.reset();
    EXPECT_FALSE(TRVExternalH264Encoder::isExist()) << "forgotten with the pipeline that used it";
}

// With nothing registered the adapter has no external encoder: encoding drops the picture, a reset
// answers true and nothing reaches the receiver.
TEST(TRVExternalH264Encoder, WithoutARegisteredClassTheAdapterDropsFrames) {
    TRVPlginManager::destoryInstance();
    auto adapter = TRVExternalH264Encoder::initWithVideoParaCtx(MakeParam(160, 120));
    auto receiver = Attach(adapter);
    EXPECT_EQ(adapter->externalEncoder(), nullptr);
    adapter->encodeSampleBuffer(MakeTestSampleBuffer(kCVPixelFormatType_32BGRA, 160, 120, 0, 0), 1);
    EXPECT_TRUE(adapter->resetCompressionSession());
    EXPECT_TRUE(receiver->frames().empty());
}
