// The hardware encoder on the compression session: Annex B with SPS and PPS before key frames,
// profile and timing per B-frame setting (decode times offset to stay >= 0 and monotonic, also
// across rebuilds; cts = presentation - decode + 10), forced key frames, rate changes, the
// rebuild after six failures and the error only when a rebuild fails, and the application-state
// handling.

#include <gtest/gtest.h>

#include "Platform/UIKit/UIApplication.h"
#include "TRVAVCoder/TRVVideoCoder/TRVVideoHWEncoder.h"
#include "VideoCoderTestSupport.h"
#include "tests/support/h264/H264TestDecoder.h"
#include "tests/support/h264/TestPictures.h"

using namespace trv::test;

namespace {

// Every submitted frame has reached the delegate once this returns.
void CompleteFrames(const std::shared_ptr<TRVVideoHWEncoder>& encoder) {
    // Passing kCMTimeInvalid completes all pending frames. The null check skips sessions that no
    // longer exist, as after a failed rebuild.
    if (auto session = encoder->compressionSession()) VTCompressionSessionCompleteFrames(session, kCMTimeInvalid);
}

// Every picture for the hardware encoder is full-range biplanar 4:2:0, at the given size and
// index.
CMSampleBufferRef Picture(int width, int height, int index) {
    return MakeTestSampleBuffer(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, width, height, index, 0);
}

}  // namespace

// The parameter turns B-frames on or off; it is MakeParam's fifth argument.
class TRVVideoHWEncoderProfile : public ::testing::TestWithParam<bool> {};

TEST_P(TRVVideoHWEncoderProfile, AnnexBFramesWithProfileAndTimingOfTheBFrameSetting) {
    const bool bFrames = GetParam();
    auto encoder = TRVVideoHWEncoder::initWithVideoParaCtx(MakeParam(320, 240, 20, 600000, bFrames));
    ASSERT_NE(encoder, nullptr);
    auto receiver = Attach(encoder);
    constexpr int kFrames = 24;
    for (int i = 0; i < kFrames; ++i) {
        if (i == 15) encoder->nextFrameForceIFrame();
        // Stamps run 0, 50, 100 and so on up to 1150. Frame 15 is forced to be a key frame.
        encoder->encodeSampleBuffer(Picture(320, 240, i), static_cast<uint64_t>(i * 50));
    }
    CompleteFrames(encoder);
    auto frames = receiver->frames();
    ASSERT_EQ(frames.size(), size_t(kFrames));
    // No log line may mention VTSessionSetProperty at any point during set-up and encoding.
    for (const auto& line : receiver->lines()) EXPECT_EQ(line.find("VTSessionSetProperty"), std::string::npos) << line;

    H264TestDecoder decoder;
    int keyFrames = 0;
    bool reordered = false;
    uint64_t lastDts = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        const auto& f = frames[i];
        auto units = SplitAnnexB(f->data);
        ASSERT_FALSE(units.empty());
        // The key-frame flag must match the presence of an IDR slice (type 5). Key frames must
        // open with SPS and PPS. The SPS profile must be 100 (High) with B-frames and 66
        // (Baseline) without.
        const bool idr = std::any_of(units.begin(), units.end(), [](const NalUnit& u) { return u.type == 5; });
        EXPECT_EQ(f->isKeyFrame, idr) << i;
        if (f->isKeyFrame) {
            ++keyFrames;
            ASSERT_GE(units.size(), 3u);
            EXPECT_EQ(units[0].type, 7);
            EXPECT_EQ(units[1].type, 8);
            EXPECT_EQ(SpsProfile(units), bFrames ? 100 : 66);
        }
        // No frame may contain an SEI unit (type 6).
        for (const auto& u : units) EXPECT_NE(u.type, 6);
        EXPECT_EQ(f->width, 320);
        EXPECT_EQ(f->height, 240);
        // The delivered timestamp is the decode time, and it must never decrease in delivery
        // order.
        EXPECT_EQ(f->timestamp, f->dts);
        EXPECT_GE(f->dts, lastDts) << i;
        lastDts = f->dts;
        // Worked case: without B-frames pts equals dts, so cts is 0 + 10 = 10. With reordering pts
        // exceeds dts, so cts exceeds 10. That is what `reordered` records, and it must be true
        // exactly when B-frames are on.
        EXPECT_EQ(f->cts, f->pts - f->dts + 10) << i;
        if (!bFrames) {
            EXPECT_EQ(f->cts, 10u);
            EXPECT_EQ(f->timestamp, uint64_t(i * 50)) << "without B-frames the stamps pass through";
        }
        reordered = reordered || f->cts > 10;
        EXPECT_TRUE(decoder.decode(f->data)) << i;
    }
    EXPECT_TRUE(frames[0]->isKeyFrame);
    EXPECT_EQ(keyFrames, 2) << "the first frame and the forced one";
    EXPECT_EQ(reordered, bFrames);
    if (bFrames) {
        // With B-frames the first frame's presentation time leads its decode time by exactly one
        // 50 step.
        EXPECT_EQ(frames[0]->pts, frames[0]->dts + 50) << "the first decode time was moved up to 0";
    }
    decoder.flush();
    EXPECT_EQ(decoder.errors(), 0);
    EXPECT_EQ(decoder.framesDecoded(), kFrames);
    EXPECT_EQ(decoder.width(), 320);
}

INSTANTIATE_TEST_SUITE_P(BFrames, TRVVideoHWEncoderProfile, ::testing::Bool());

// Three rounds of eight frames use stamps 0 to 1150. After each round pending frames are completed
// and the session is rebuilt. At least 20 of the 24 frames must arrive.
TEST(TRVVideoHWEncoder, DecodeTimesStayMonotonicAcrossRebuilds) {
    auto encoder = TRVVideoHWEncoder::initWithVideoParaCtx(MakeParam(160, 120, 20, 300000, true));
    ASSERT_NE(encoder, nullptr);
    auto receiver = Attach(encoder);
    uint64_t stamp = 0;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 8; ++i, stamp += 50) encoder->encodeSampleBuffer(Picture(160, 120, int(stamp)), stamp);
        CompleteFrames(encoder);
        ASSERT_TRUE(encoder->resetCompressionSession());
    }
    auto frames = receiver->frames();
    ASSERT_GE(frames.size(), 20u);
    // Stamps must not go backwards, including where one session's frames give way to the next.
    for (size_t i = 1; i < frames.size(); ++i) EXPECT_GE(frames[i]->timestamp, frames[i - 1]->timestamp) << i;
    // stamp is 1200 after the loops, so the last pts may be at most 1300. A decode-time offset
    // added again on each rebuild would push it past that.
    EXPECT_LE(frames.back()->pts, stamp + 100) << "the offset does not grow with each rebuild";
}

TEST(TRVVideoHWEncoder, RebuildsAtTheSixthFailureAndReportsOnlyAFailedRebuild) {
    auto encoder = TRVVideoHWEncoder::initWithVideoParaCtx(MakeParam(160, 120));
    ASSERT_NE(encoder, nullptr);
    auto receiver = Attach(encoder);
    // Sessions are compared by pointer to tell whether a rebuild happened.
    const auto first = encoder->compressionSession();
    auto noPicture = MakeEmptyVideoSampleBuffer();
    // A sample buffer without a picture fails every encode. After five failures the session is
    // still the original.
    for (int i = 0; i < 5; ++i) encoder->encodeSampleBuffer(noPicture, i);
    EXPECT_EQ(encoder->failedCount(), 5u);
    EXPECT_EQ(encoder->compressionSession(), first);
    encoder->encodeSampleBuffer(Picture(160, 120, 0), 5);  // success does not reset the count
    // This sixth failure triggers the rebuild. The count returns to 0, a new non-null session
    // replaces the first, and a successful rebuild raises no error.
    encoder->encodeSampleBuffer(noPicture, 6);
    EXPECT_EQ(encoder->failedCount(), 0u);
    EXPECT_NE(encoder->compressionSession(), first);
    EXPECT_NE(encoder->compressionSession(), nullptr);
    EXPECT_TRUE(receiver->errors().empty());

    // The next rebuild cannot make a session: one error, and frames are refused from then on.
    encoder->setVideoEncodeParam(MakeParam(0, 120));
    // Six more failures reach the threshold again. This time the rebuild uses the zero width and
    // fails, giving one error with code -1, one "resetCompressionSession failed" line and a null
    // session.
    for (int i = 0; i < 6; ++i) encoder->encodeSampleBuffer(noPicture, 10 + i);
    ASSERT_EQ(receiver->errors().size(), 1u);
    EXPECT_EQ(receiver->errors()[0]->domain, NSOSStatusErrorDomain);
    EXPECT_EQ(receiver->errors()[0]->code, -1);
    EXPECT_EQ(receiver->count("hwEncoder resetCompressionSession failed"), 1u);
    EXPECT_EQ(encoder->compressionSession(), nullptr);
    // With the session gone, even a valid picture is refused and logged as "compressionSession
    // nil".
    encoder->encodeSampleBuffer(Picture(160, 120, 1), 20);
    EXPECT_EQ(receiver->count("hwEncoder compressionSession nil"), 1u);
}

TEST(TRVVideoHWEncoder, RateChangesOnlyWhenTheValuesDiffer) {
    auto encoder = TRVVideoHWEncoder::initWithVideoParaCtx(MakeParam(160, 120, 20, 500000));
    ASSERT_NE(encoder, nullptr);
    auto receiver = Attach(encoder);
    // Values equal to the configured ones change nothing and write no log line.
    encoder->setVideoRate(500000, 20);
    EXPECT_TRUE(receiver->lines().empty());
    encoder->setVideoRate(250000, 20);
    // Each call changes one value and logs only that value. Reading the session property back
    // confirms the bitrate of 250000 reached the session.
    encoder->setVideoRate(250000, 15);
    EXPECT_EQ(receiver->count("hwEncoder set bitrate: 250000"), 1u);
    EXPECT_EQ(receiver->count("hwEncoder set framerate: 15"), 1u);
    CFPropertyValue value;
    ASSERT_EQ(VTSessionCopyProperty(encoder->compressionSession(), kVTCompressionPropertyKey_AverageBitRate, &value), noErr);
    EXPECT_EQ(std::get<int64_t>(value), 250000);
}

TEST(TRVVideoHWEncoder, BackgroundDropsFramesSilentlyAndTheReturnRebuilds) {
    auto app = UIApplication::sharedApplication();
    auto encoder = TRVVideoHWEncoder::initWithVideoParaCtx(MakeParam(160, 120));
    ASSERT_NE(encoder, nullptr);
    auto receiver = Attach(encoder);
    const auto first = encoder->compressionSession();
    // resignActive marks the encoder as in the background. From then on encodes and rate changes
    // produce no frames and add no log lines.
    app->resignActive();
    EXPECT_TRUE(encoder->isBackGround());
    const size_t lines = receiver->lines().size();
    for (int i = 0; i < 3; ++i) encoder->encodeSampleBuffer(Picture(160, 120, i), uint64_t(i * 50));
    encoder->setVideoRate(100000, 10);
    CompleteFrames(encoder);
    EXPECT_TRUE(receiver->frames().empty());
    EXPECT_EQ(receiver->lines().size(), lines);

    // becomeActive rebuilds the session, seen as a new pointer. The first frame after the return
    // is a key frame.
    app->becomeActive();
    EXPECT_FALSE(encoder->isBackGround());
    EXPECT_NE(encoder->compressionSession(), first);
    encoder->encodeSampleBuffer(Picture(160, 120, 9), 500);
    CompleteFrames(encoder);
    ASSERT_EQ(receiver->frames().size(), 1u);
    EXPECT_TRUE(receiver->frames()[0]->isKeyFrame);

    // A return whose rebuild fails reports the error.
    app->resignActive();
    // A zero height makes the rebuild on the next return fail. The error arrives after
    // becomeActive returns, so the test waits for it.
    encoder->setVideoEncodeParam(MakeParam(160, 0));
    app->becomeActive();
    ASSERT_TRUE(receiver->waitForErrors(1));
    EXPECT_EQ(receiver->errors()[0]->code, -1);
}
