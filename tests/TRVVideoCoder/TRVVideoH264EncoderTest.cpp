// The OpenH264 encoder: decodable Annex B at the configured size with the pipeline timestamp kept
// and cts 0, forced IDR frames opening with SPS and PPS, rate changes applied once, a failed
// set-up that drops frames, the error that every failure from the sixth on raises, and the
// session the manager opens only for an active software encoder.

#include <gtest/gtest.h>

#include "TRVAVCoder/TRVVideoCoder/TRVVideoEncodeManager.h"
#include "TRVAVCoder/TRVVideoCoder/TRVVideoEncoderFactory.h"
#include "TRVAVCoder/TRVVideoCoder/TRVVideoH264Encoder.h"
#include "VideoCoderTestSupport.h"
#include "tests/support/h264/H264TestDecoder.h"
#include "tests/support/h264/TestPictures.h"

using namespace trv::test;

TEST(TRVVideoH264Encoder, EncodesDecodableFramesWithTheirTimestamps) {
    auto encoder = TRVVideoH264Encoder::initWithVideoParaCtx(MakeParam(320, 240));
    auto receiver = Attach(encoder);
    ASSERT_TRUE(encoder->hasEncoder());
    H264TestDecoder decoder;
    constexpr int kFrames = 30;
    for (int i = 0; i < kFrames; ++i) {
        // nextFrameForceIFrame affects the frame encoded next, so here it makes frame 17 a key
        // frame. That is why the check below expects frames 0 and 17 to open with SPS (7) and PPS
        // (8) and end with an IDR slice (5).
        if (i == 17) encoder->nextFrameForceIFrame();
        // The pipeline stamp is 1000 + 50 * i, so frame 3 carries 1150. Each output frame must
        // report that value unchanged as its timestamp.
        encoder->encodeSampleBuffer(MakeTestSampleBuffer(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 320, 240, i, 0),
                                    1000 + 50 * i);
    }
    auto frames = receiver->frames();
    ASSERT_EQ(frames.size(), size_t(kFrames));  // delivered before each call returned
    for (int i = 0; i < kFrames; ++i) {
        const auto& f = frames[i];
        EXPECT_EQ(f->timestamp, uint64_t(1000 + 50 * i));
        EXPECT_EQ(f->cts, 0u);
        EXPECT_EQ(f->width, 320);
        EXPECT_EQ(f->height, 240);
        // The frame's bytes are split at Annex B start codes. Each unit's H.264 NAL type is then
        // checked: 7 is SPS, 8 is PPS and 5 is an IDR slice.
        auto units = SplitAnnexB(f->data);
        ASSERT_FALSE(units.empty());
        if (i == 0 || i == 17) {
            EXPECT_TRUE(f->isKeyFrame) << i;
            ASSERT_GE(units.size(), 3u);
            EXPECT_EQ(units[0].type, 7);
            EXPECT_EQ(units[1].type, 8);
            EXPECT_EQ(units.back().type, 5);
        }
        if (i == 0) {
            EXPECT_EQ(SpsProfile(units), 100) << "the library's CABAC stream is High profile";
        }
        // Frames go to one decoder in delivery order, so any index that fails to decode is named
        // in the failure message.
        EXPECT_TRUE(decoder.decode(f->data)) << i;
    }
    // Flushing drains pictures the decoder still holds, so framesDecoded can reach all 30 and the
    // size check sees the stream's dimensions.
    decoder.flush();
    EXPECT_EQ(decoder.errors(), 0);
    EXPECT_EQ(decoder.framesDecoded(), kFrames);
    EXPECT_EQ(decoder.width(), 320);
    EXPECT_EQ(decoder.height(), 240);
}

TEST(TRVVideoH264Encoder, RateChangesApplyOnceAndNeedBothValues) {
    auto encoder = TRVVideoH264Encoder::initWithVideoParaCtx(MakeParam(160, 120, 20, 500000));
    auto receiver = Attach(encoder);
    // Configured at 500000 and 20. The first call changes both values and logs both. The repeat
    // logs nothing. (300000, 0) is ignored whole because its frame rate is 0. (500000, 15) logs
    // only the bitrate, since 15 is already set. That gives the counts below.
    encoder->setVideoRate(400000, 15);
    encoder->setVideoRate(400000, 15);
    encoder->setVideoRate(300000, 0);
    encoder->setVideoRate(500000, 15);
    EXPECT_EQ(receiver->count("h264Encoder set bitrate: 400000"), 1u);
    EXPECT_EQ(receiver->count("h264Encoder set framerate: 15"), 1u);
    EXPECT_EQ(receiver->count("h264Encoder set bitrate: 300000"), 0u);
    EXPECT_EQ(receiver->count("h264Encoder set bitrate: 500000"), 1u);
    // After the rate changes a BGRA picture still encodes to exactly one frame.
    encoder->encodeSampleBuffer(MakeTestSampleBuffer(kCVPixelFormatType_32BGRA, 160, 120, 0, 0), 0);
    EXPECT_EQ(receiver->frames().size(), 1u);
}

TEST(TRVVideoH264Encoder, FailedSetUpDropsFramesSilently) {
    // A 0 x 0 size makes set-up fail. "init failed" is logged once, and resetCompressionSession
    // then fails too, logging its own line.
    auto encoder = TRVVideoH264Encoder::initWithVideoParaCtx(MakeParam(0, 0));
    auto receiver = Attach(encoder);
    EXPECT_FALSE(encoder->hasEncoder());
    EXPECT_FALSE(encoder->resetCompressionSession());
    EXPECT_EQ(receiver->count("h264Encoder init failed"), 1u);
    EXPECT_EQ(receiver->count("h264Encoder resetCompressionSession failed"), 1u);
    // With no encoder the frame is dropped before encoding. No frame or error reaches the
    // receiver, and failedCount stays 0, so drops never count toward the error threshold.
    encoder->encodeSampleBuffer(MakeTestSampleBuffer(kCVPixelFormatType_32BGRA, 160, 120, 0, 0), 0);
    EXPECT_TRUE(receiver->frames().empty());
    EXPECT_TRUE(receiver->errors().empty());
    EXPECT_EQ(encoder->failedCount(), 0u);
}

TEST(TRVVideoH264Encoder, EveryFailureFromTheSixthOnRaisesTheError) {
    auto encoder = TRVVideoH264Encoder::initWithVideoParaCtx(MakeParam(160, 120));
    auto receiver = Attach(encoder);
    // The library refuses pictures under 16 pixels a side.
    auto tooSmall = MakeTestSampleBuffer(kCVPixelFormatType_32BGRA, 8, 8, 0, 0);
    auto fits = MakeTestSampleBuffer(kCVPixelFormatType_32BGRA, 160, 120, 0, 0);
    // Each of these five failures logs "encode failed", but none raises an error yet.
    for (int i = 0; i < 5; ++i) encoder->encodeSampleBuffer(tooSmall, i);
    EXPECT_EQ(receiver->count("h264Encoder encode failed"), 5u);
    EXPECT_TRUE(receiver->errors().empty());
    encoder->encodeSampleBuffer(fits, 5);  // success does not reset the count
    // The encode at 5 succeeded but left the count at 5, so this failure is the sixth. It raises
    // one error in the OSStatus domain with code -1 and empty userInfo.
    encoder->encodeSampleBuffer(tooSmall, 6);
    ASSERT_EQ(receiver->errors().size(), 1u);
    EXPECT_EQ(receiver->errors()[0]->domain, NSOSStatusErrorDomain);
    EXPECT_EQ(receiver->errors()[0]->code, -1);
    EXPECT_TRUE(receiver->errors()[0]->userInfo.empty());
    // The seventh failure raises a second error: the error repeats for every failure past the
    // fifth, not just once.
    encoder->encodeSampleBuffer(tooSmall, 7);
    EXPECT_EQ(receiver->errors().size(), 2u);
}

// The manager keeps a software encoder beside the hardware one; its session is opened only when
// it becomes active, on creation or on a switch, and then it encodes.
TEST(TRVVideoH264Encoder, ManagerOpensTheSoftwareSessionOnlyWhenActive) {
    // Both settings are run. When hardware is asked for, the manager reports hardware and the
    // software encoder has no session until requestSwitchEncoder makes it active. When software is
    // asked for, the session exists from creation.
    for (const bool hardware : {true, false}) {
        SCOPED_TRACE(hardware ? "hardware asked" : "software asked");
        auto param = MakeParam(160, 120);
        param->isUseHwEncoder = hardware;
        auto manager = TRVVideoEncodeManager::initWithVideoParaCtx(param, {}, TRVVideoEncoderFactory::standard());
        ASSERT_TRUE(manager);
        ASSERT_EQ(manager->isUseHwEncoder(), hardware) << "x264 stands in for the hardware encoder";
        auto software = std::dynamic_pointer_cast<TRVVideoH264Encoder>(manager->swEncoder());
        ASSERT_TRUE(software);
        EXPECT_EQ(software->hasEncoder(), !hardware);
        if (hardware) {
            ASSERT_TRUE(manager->requestSwitchEncoder());
            EXPECT_TRUE(software->hasEncoder());
        }
        // The receiver is attached after any switch. One encode must yield one frame in both runs,
        // showing the session opened by the manager actually encodes.
        auto receiver = Attach(software);
        software->encodeSampleBuffer(MakeTestSampleBuffer(kCVPixelFormatType_32BGRA, 160, 120, 0, 0), 0);
        EXPECT_EQ(receiver->frames().size(), 1u);
    }
}
