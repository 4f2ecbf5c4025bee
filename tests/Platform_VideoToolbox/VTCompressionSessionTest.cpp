// The compression session on libx264: what comes out (length-prefixed NAL units, exactly SPS and
// PPS in the format description, no encoder SEI, key-frame attachments, timing with and without
// reordering), forced key frames, rate changes while running, and the threading promises
// (completion and invalidation from inside the callback, invalidation waiting for a callback).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/VideoToolbox/VideoToolbox.h"
#include "tests/support/h264/H264TestDecoder.h"
#include "tests/support/h264/TestPictures.h"

using namespace trv::test;

namespace {

// Holds one callback call's arguments, plus the label of the queue it ran on.
struct Output {
    OSStatus status = noErr;
    VTEncodeInfoFlags flags = 0;
    CMSampleBufferRef sample;
    intptr_t frameRefCon = 0;
    // Filled from dispatch_current_queue_label. The output test expects "VTCompressionSession".
    std::string thread;
};

// Collects what the session hands to its callback.
struct Collector {
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<Output> outputs;
    // Runs after the mutex is released, so it may call back into the session or block without
    // stalling waitFor or snapshot.
    std::function<void(const Output&)> onOutput;  // runs inside the callback

    VTCompressionOutputCallback callback() {
        // The session is given &c as its refCon, and this check ties it back to the collector the
        // lambda captured. frameRefCon carries the frame index that Submit passed in.
        return [this](void* refCon, void* frameRefCon, OSStatus status, VTEncodeInfoFlags flags, CMSampleBufferRef s) {
            EXPECT_EQ(refCon, this);
            Output o{status, flags, std::move(s), reinterpret_cast<intptr_t>(frameRefCon), dispatch_current_queue_label()};
            {
                std::lock_guard lock(mutex);
                outputs.push_back(o);
                cond.notify_all();
            }
            if (onOutput) onOutput(o);
        };
    }
    // Returns false if fewer than count outputs have arrived when the timeout ends. The predicate
    // also covers outputs that were already there and spurious wake-ups.
    bool waitFor(size_t count, std::chrono::seconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex);
        return cond.wait_for(lock, timeout, [&] { return outputs.size() >= count; });
    }
    // Copies under the lock, so the test can iterate while callbacks may still be appending.
    std::vector<Output> snapshot() {
        std::lock_guard lock(mutex);
        return outputs;
    }
};

// Creates an H.264 session with a bi-planar 4:2:0 full-range source attribute. It then sets real
// time, the profile, reordering, a key-frame interval of 40, 20 fps and 500000 bit/s. Setter
// failures are reported through EXPECT, but the session is still returned. It returns nullptr if
// creation left the session null.
VTCompressionSessionRef MakeSession(Collector& c, int width, int height, bool reorder, const char* profile) {
    CVPixelBufferAttributes attributes;
    attributes.pixelFormatType = kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
    VTCompressionSessionRef session;
    EXPECT_EQ(VTCompressionSessionCreate(width, height, kCMVideoCodecType_H264, nullptr, &attributes, c.callback(), &c,
                                         &session),
              noErr);
    if (!session) return nullptr;
    EXPECT_EQ(VTSessionSetProperty(session, kVTCompressionPropertyKey_RealTime, true), noErr);
    EXPECT_EQ(VTSessionSetProperty(session, kVTCompressionPropertyKey_ProfileLevel, std::string(profile)), noErr);
    EXPECT_EQ(VTSessionSetProperty(session, kVTCompressionPropertyKey_AllowFrameReordering, reorder), noErr);
    EXPECT_EQ(VTSessionSetProperty(session, kVTCompressionPropertyKey_MaxKeyFrameInterval, int64_t{40}), noErr);
    EXPECT_EQ(VTSessionSetProperty(session, kVTCompressionPropertyKey_ExpectedFrameRate, int64_t{20}), noErr);
    EXPECT_EQ(VTSessionSetProperty(session, kVTCompressionPropertyKey_AverageBitRate, int64_t{500000}), noErr);
    return session;
}

// Frame index i is given pts i * 50 ms and a duration of 50 ms, matching 20 fps, so index 13 is
// stamped 650/1000. The index also goes in as frameRefCon, so each output can be matched to its
// input.
OSStatus Submit(const VTCompressionSessionRef& s, OSType format, int w, int h, int index, bool forceKey = false) {
    // The key-frame dictionary is built on every call, but it is passed only when forceKey is set.
    CFPropertyDictionary props{{kVTEncodeFrameOptionKey_ForceKeyFrame, true}};
    return VTCompressionSessionEncodeFrame(s, MakeTestPixelBuffer(format, w, h, index), CMTimeMake(index * 50, 1000),
                                           CMTimeMake(50, 1000), forceKey ? &props : nullptr,
                                           reinterpret_cast<void*>(static_cast<intptr_t>(index)), nullptr);
}

std::vector<NalUnit> Units(const CMSampleBufferRef& s) {
    CMBlockBufferRef block = CMSampleBufferGetDataBuffer(s);
    uint8_t* p = nullptr;
    size_t total = 0;
    // Asks for the whole block buffer from offset 0 and splits it at its length prefixes. It
    // returns nothing if the data pointer cannot be read.
    if (CMBlockBufferGetDataPointer(block, 0, nullptr, &total, &p) != noErr) return {};
    return SplitLengthPrefixed(p, total);
}

bool IsKey(const CMSampleBufferRef& s) {
    auto* a = CMSampleBufferGetSampleAttachmentsArray(s, false);
    // A sample counts as a key frame unless its first attachment dictionary holds NotSync. A
    // missing or empty attachments array also counts as a key frame.
    return !a || a->empty() || !a->front().contains(kCMSampleAttachmentKey_NotSync);
}

std::vector<NalUnit> ParameterSets(const CMSampleBufferRef& s) {
    std::vector<NalUnit> sets;
    size_t count = 0;
    int length = 0;
    auto d = CMSampleBufferGetFormatDescription(s);
    // Index 0 is queried only for the number of sets and the size of the NAL length field. That
    // size must be 4 to match the prefixes that Units splits on.
    if (CMVideoFormatDescriptionGetH264ParameterSetAtIndex(d, 0, nullptr, nullptr, &count, &length) != noErr) return {};
    EXPECT_EQ(length, 4);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* p = nullptr;
        size_t n = 0;
        CMVideoFormatDescriptionGetH264ParameterSetAtIndex(d, i, &p, &n, nullptr, nullptr);
        // The low five bits of a NAL header are its H.264 unit type: 7 for an SPS and 8 for a PPS.
        sets.push_back(NalUnit{p[0] & 0x1f, std::vector<uint8_t>(p, p + n)});
    }
    return sets;
}

// Odd sizes are coded one larger.
int Even(int n) { return n + (n & 1); }

} // namespace

struct OutputCase {
    int width;
    int height;
    OSType format;
    bool reorder;
    const char* profile;
    // This is the expected profile_idc in the first SPS: 66 for Baseline, 77 for Main and 100 for
    // High.
    int profileIdc;
};

class VTCompressionSessionOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(VTCompressionSessionOutput, DecodableLengthPrefixedUnitsWithExactParameterSets) {
    const OutputCase c = GetParam();
    Collector collector;
    auto session = MakeSession(collector, c.width, c.height, c.reorder, c.profile);
    ASSERT_NE(session, nullptr);
    constexpr int kFrames = 24;
    // Frame 13 is forced to be a key frame. CompleteFrames with an invalid time flushes every
    // pending frame, so all 24 outputs must be collected once it returns.
    for (int i = 0; i < kFrames; ++i) ASSERT_EQ(Submit(session, c.format, c.width, c.height, i, i == 13), noErr);
    ASSERT_EQ(VTCompressionSessionCompleteFrames(session, kCMTimeInvalid), noErr);
    auto outputs = collector.snapshot();
    ASSERT_EQ(outputs.size(), size_t(kFrames));

    H264TestDecoder decoder;
    int64_t lastDts = INT64_MIN;
    bool someReordered = false;
    bool forcedWasKey = false;
    for (size_t i = 0; i < outputs.size(); ++i) {
        const Output& o = outputs[i];
        ASSERT_EQ(o.status, noErr);
        ASSERT_EQ(o.flags & kVTEncodeInfo_FrameDropped, 0u);
        ASSERT_NE(o.sample, nullptr);
        EXPECT_EQ(o.thread, "VTCompressionSession");
        auto units = Units(o.sample);
        ASSERT_FALSE(units.empty()) << "frame " << i;
        // Type 6 is SEI. Type 5, checked next, is an IDR slice, and the key-frame attachment must
        // agree with whether one is present.
        for (const auto& u : units) EXPECT_NE(u.type, 6) << "the encoder's SEI must not be in the output";
        const bool hasIdr = std::any_of(units.begin(), units.end(), [](const NalUnit& u) { return u.type == 5; });
        EXPECT_EQ(IsKey(o.sample), hasIdr) << "frame " << i;
        if (o.frameRefCon == 13) forcedWasKey = hasIdr;

        auto sets = ParameterSets(o.sample);
        ASSERT_EQ(sets.size(), 2u);
        EXPECT_EQ(sets[0].type, 7);
        EXPECT_EQ(sets[1].type, 8);
        EXPECT_EQ(CMVideoFormatDescriptionGetDimensions(CMSampleBufferGetFormatDescription(o.sample)),
                  (CMVideoDimensions{Even(c.width), Even(c.height)}));
        if (i == 0) {
            EXPECT_TRUE(hasIdr);
            EXPECT_EQ(SpsProfile(sets), c.profileIdc);
        }
        // Before an IDR access unit is converted to Annex B start codes for the decoder, the SPS
        // and PPS from the format description are placed in front of it.
        std::vector<NalUnit> au = hasIdr ? sets : std::vector<NalUnit>{};
        au.insert(au.end(), units.begin(), units.end());
        EXPECT_TRUE(decoder.decode(ToAnnexB(au))) << "frame " << i;

        const CMTime pts = CMSampleBufferGetPresentationTimeStamp(o.sample);
        const CMTime dts = CMSampleBufferGetDecodeTimeStamp(o.sample);
        ASSERT_TRUE(CMTIME_IS_NUMERIC(pts));
        // With reordering, the decode times must be numeric, must never go backwards and must
        // never come after the presentation time. Without reordering, the decode time must be left
        // invalid.
        if (c.reorder) {
            ASSERT_TRUE(CMTIME_IS_NUMERIC(dts));
            // Both times are brought to a 1000 timescale, the one Submit uses, so the values are
            // milliseconds such as 650.
            const int64_t d = CMTimeConvertScale(dts, 1000, kCMTimeRoundingMethod_Default).value;
            const int64_t p = CMTimeConvertScale(pts, 1000, kCMTimeRoundingMethod_Default).value;
            EXPECT_GE(d, lastDts);
            EXPECT_LE(d, p);
            someReordered = someReordered || d != p;
            lastDts = d;
        } else {
            EXPECT_FALSE(CMTIME_IS_VALID(dts));
        }
    }
    // Flushing releases the pictures the decoder still holds, so all 24 can be counted.
    decoder.flush();
    EXPECT_EQ(decoder.errors(), 0);
    EXPECT_EQ(decoder.framesDecoded(), kFrames);
    EXPECT_EQ(decoder.width(), Even(c.width));
    EXPECT_EQ(decoder.height(), Even(c.height));
    EXPECT_TRUE(forcedWasKey);
    // In the cases without reordering no decode time is numeric, so someReordered stays false
    // there.
    EXPECT_EQ(someReordered, c.reorder);
}

// The cases cover full- and video-range bi-planar input, 32BGRA and 32ARGB input, and the odd
// sizes 321 x 239 and 175 x 99, which come out as 322 x 240 and 176 x 100.
INSTANTIATE_TEST_SUITE_P(
    Cases, VTCompressionSessionOutput,
    ::testing::Values(OutputCase{320, 240, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, false,
                                 kVTProfileLevel_H264_Baseline_AutoLevel, 66},
                      OutputCase{320, 240, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, true,
                                 kVTProfileLevel_H264_High_AutoLevel, 100},
                      OutputCase{320, 240, kCVPixelFormatType_32BGRA, true, kVTProfileLevel_H264_Main_AutoLevel, 77},
                      OutputCase{321, 239, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, false,
                                 kVTProfileLevel_H264_Baseline_AutoLevel, 66},
                      OutputCase{175, 99, kCVPixelFormatType_32ARGB, true, kVTProfileLevel_H264_High_AutoLevel, 100}));

// A live push sends each picture as soon as it is coded: without reordering, a real-time session
// must not hold a picture until the next one arrives (at 20 fps that is 50 ms of latency).
TEST(VTCompressionSession, RealTimeWithoutReorderingHandsEachPictureOutBeforeTheNextArrives) {
    Collector c;
    auto session = MakeSession(c, 320, 240, false, kVTProfileLevel_H264_Main_AutoLevel);
    ASSERT_TRUE(session);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(Submit(session, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 320, 240, i), noErr);
        // Each picture must be out within 10 s, before the next is submitted, and the latest
        // output must be that same picture.
        ASSERT_TRUE(c.waitFor(static_cast<size_t>(i + 1), std::chrono::seconds(10))) << "picture " << i << " held back";
        EXPECT_EQ(c.snapshot().back().frameRefCon, i);
    }
    VTCompressionSessionInvalidate(session);
}

// With reordering a picture waits for the one it is predicted from after it, and no longer: each
// further picture held back is another frame interval of latency in a live push.
TEST(VTCompressionSession, RealTimeWithReorderingHoldsBackOnePictureAtMost) {
    Collector c;
    auto session = MakeSession(c, 320, 240, true, kVTProfileLevel_H264_Main_AutoLevel);
    ASSERT_TRUE(session);
    constexpr int kFrames = 8;
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_EQ(Submit(session, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 320, 240, i), noErr);
        // Picture 0 may be held. After picture i, at least i outputs must be out, which leaves at
        // most one waiting.
        if (i > 0) {
            ASSERT_TRUE(c.waitFor(static_cast<size_t>(i), std::chrono::seconds(10)))
                << "after picture " << i << " only " << c.snapshot().size() << " out";
        }
    }
    ASSERT_EQ(VTCompressionSessionCompleteFrames(session, kCMTimeInvalid), noErr);
    const auto outputs = c.snapshot();
    ASSERT_EQ(outputs.size(), size_t(kFrames));
    const bool someReordered = std::any_of(outputs.begin(), outputs.end(), [](const Output& o) {
        // Reordering shows up as some output whose decode and presentation times differ.
        return CMTimeCompare(CMSampleBufferGetDecodeTimeStamp(o.sample), CMSampleBufferGetPresentationTimeStamp(o.sample)) != 0;
    });
    EXPECT_TRUE(someReordered);
    VTCompressionSessionInvalidate(session);
}

TEST(VTCompressionSession, PicturesOfAnotherSizeAreScaledToTheSession) {
    Collector collector;
    auto session = MakeSession(collector, 160, 120, false, kVTProfileLevel_H264_Baseline_AutoLevel);
    // The input is 320 x 240 planar 4:2:0, while the session is 160 x 120. The decoder must report
    // the session's size.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Submit(session, kCVPixelFormatType_420YpCbCr8Planar, 320, 240, i), noErr);
    ASSERT_EQ(VTCompressionSessionCompleteFrames(session, kCMTimeInvalid), noErr);
    H264TestDecoder decoder;
    auto outputs = collector.snapshot();
    ASSERT_EQ(outputs.size(), 3u);
    for (const auto& o : outputs) {
        auto au = IsKey(o.sample) ? ParameterSets(o.sample) : std::vector<NalUnit>{};
        auto units = Units(o.sample);
        au.insert(au.end(), units.begin(), units.end());
        decoder.decode(ToAnnexB(au));
    }
    decoder.flush();
    EXPECT_EQ(decoder.framesDecoded(), 3);
    EXPECT_EQ(decoder.width(), 160);
    EXPECT_EQ(decoder.height(), 120);
}

TEST(VTCompressionSession, AverageBitRateChangesWhileRunning) {
    Collector collector;
    auto session = MakeSession(collector, 320, 240, false, kVTProfileLevel_H264_Baseline_AutoLevel);
    ASSERT_EQ(VTSessionSetProperty(session, kVTCompressionPropertyKey_AverageBitRate, int64_t{1500000}), noErr);
    constexpr int kHalf = 40;
    for (int i = 0; i < kHalf; ++i) ASSERT_EQ(Submit(session, kCVPixelFormatType_32BGRA, 320, 240, i * 7), noErr);
    // Waits for 32 of the first 40 outputs before lowering the rate, so most of the first half is
    // coded at 1.5 Mbit/s. The remaining 8 may still be pending.
    ASSERT_TRUE(collector.waitFor(kHalf - 8));
    ASSERT_EQ(VTSessionSetProperty(session, kVTCompressionPropertyKey_AverageBitRate, int64_t{100000}), noErr);
    for (int i = kHalf; i < 2 * kHalf; ++i)
        ASSERT_EQ(Submit(session, kCVPixelFormatType_32BGRA, 320, 240, i * 7), noErr);
    ASSERT_EQ(VTCompressionSessionCompleteFrames(session, kCMTimeInvalid), noErr);
    auto outputs = collector.snapshot();
    ASSERT_EQ(outputs.size(), size_t(2 * kHalf));
    size_t first = 0, last = 0;
    // Frames 10..29 are compared with the last 20, frames 60..79. The later block must be under
    // half the size of the earlier one.
    for (int i = 10; i < 30; ++i) first += CMSampleBufferGetTotalSampleSize(outputs[i].sample);
    for (int i = 2 * kHalf - 20; i < 2 * kHalf; ++i) last += CMSampleBufferGetTotalSampleSize(outputs[i].sample);
    EXPECT_LT(last * 2, first) << "first " << first << " last " << last;
    CFPropertyValue value;
    ASSERT_EQ(VTSessionCopyProperty(session, kVTCompressionPropertyKey_AverageBitRate, &value), noErr);
    // Reading the property back returns the rate set last.
    EXPECT_EQ(std::get<int64_t>(value), 100000);
}

TEST(VTCompressionSession, CompletingAndInvalidatingFromTheCallbackDoNotDeadlock) {
    Collector collector;
    auto session = MakeSession(collector, 160, 120, true, kVTProfileLevel_H264_High_AutoLevel);
    std::promise<void> invalidated;
    int calls = 0;
    // The second callback completes frames from inside the callback, and the fifth invalidates the
    // session. The promise lets the test thread know the invalidation has returned.
    collector.onOutput = [&](const Output& o) {
        ++calls;
        if (calls == 2) {
            EXPECT_EQ(VTCompressionSessionCompleteFrames(session, kCMTimeInvalid), noErr);
        } else if (calls == 5) {
            VTCompressionSessionInvalidate(session);
            invalidated.set_value();
        }
    };
    // Return codes are ignored here, because submissions that arrive after the invalidation are
    // refused.
    for (int i = 0; i < 12; ++i) Submit(session, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 160, 120, i);
    ASSERT_EQ(invalidated.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(VTCompressionSessionCompleteFrames(session, kCMTimeInvalid), kVTInvalidSessionErr);
    EXPECT_EQ(Submit(session, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 160, 120, 99), kVTInvalidSessionErr);
    // Exactly five outputs are recorded, so no picture still in flight reached the callback after
    // the invalidation.
    EXPECT_EQ(collector.snapshot().size(), 5u) << "nothing reaches the callback after invalidation";
}

TEST(VTCompressionSession, InvalidateWaitsForARunningCallback) {
    Collector collector;
    auto session = MakeSession(collector, 160, 120, false, kVTProfileLevel_H264_Baseline_AutoLevel);
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> inside{false};
    collector.onOutput = [&](const Output&) {
        // Only the first callback blocks. Any later one returns at once while the first is still
        // waiting.
        if (inside.exchange(true)) return;
        entered.set_value();
        released.wait();
        inside = false;
    };
    Submit(session, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 160, 120, 0);
    Submit(session, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 160, 120, 1);
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto invalidation = std::async(std::launch::async, [&] { VTCompressionSessionInvalidate(session); });
    // Invalidation, started on another thread, must still be waiting 100 ms later, because the
    // first callback has not returned.
    EXPECT_EQ(invalidation.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    release.set_value();
    ASSERT_EQ(invalidation.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // inside is cleared before the callback returns, so invalidation finishing means the blocked
    // callback had ended.
    EXPECT_FALSE(inside.load());
    // At most one output, so the second picture never reaches the callback.
    EXPECT_LE(collector.snapshot().size(), 1u);
}

TEST(VTCompressionSession, RefusesWhatItCannotEncode) {
    Collector collector;
    VTCompressionSessionRef session;
    // A width of 0 is a parameter error. A codec type other than H.264 finds no encoder.
    EXPECT_EQ(VTCompressionSessionCreate(0, 120, kCMVideoCodecType_H264, nullptr, nullptr, collector.callback(),
                                         &collector, &session),
              kVTParameterErr);
    EXPECT_EQ(VTCompressionSessionCreate(160, 120, FourCC("hvc1"), nullptr, nullptr, collector.callback(), &collector,
                                         &session),
              kVTCouldNotFindVideoEncoderErr);
    session = MakeSession(collector, 160, 120, false, kVTProfileLevel_H264_Baseline_AutoLevel);
    // RealTime given as an integer instead of a bool is refused. An unknown key and a profile
    // string the session does not accept are refused too.
    EXPECT_EQ(VTSessionSetProperty(session, kVTCompressionPropertyKey_RealTime, int64_t{1}), kVTParameterErr);
    EXPECT_EQ(VTSessionSetProperty(session, "NoSuchProperty", true), kVTPropertyNotSupportedErr);
    EXPECT_EQ(VTSessionSetProperty(session, kVTCompressionPropertyKey_ProfileLevel, std::string("H265")),
              kVTParameterErr);
    // A null pixel buffer and an invalid presentation time are both parameter errors.
    EXPECT_EQ(VTCompressionSessionEncodeFrame(session, nullptr, CMTimeMake(0, 1000), kCMTimeInvalid, nullptr, nullptr,
                                              nullptr),
              kVTParameterErr);
    EXPECT_EQ(VTCompressionSessionEncodeFrame(session, MakeTestPixelBuffer(kCVPixelFormatType_32BGRA, 160, 120, 0),
                                              kCMTimeInvalid, kCMTimeInvalid, nullptr, nullptr, nullptr),
              kVTParameterErr);
    VTCompressionSessionInvalidate(session);
    // A second invalidate is accepted. After it, encoding and setting properties return
    // kVTInvalidSessionErr.
    VTCompressionSessionInvalidate(session);
    EXPECT_EQ(Submit(session, kCVPixelFormatType_32BGRA, 160, 120, 0), kVTInvalidSessionErr);
    EXPECT_EQ(VTSessionSetProperty(session, kVTCompressionPropertyKey_RealTime, true), kVTInvalidSessionErr);
    // None of the refused calls reached the callback.
    EXPECT_TRUE(collector.snapshot().empty());
}
