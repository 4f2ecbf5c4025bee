/*
 * Tests format descriptions against real H.264 headers. libx264 opens an encoder only to write its
 * SPS and PPS, and those sets must come back from the created description byte for byte, along
 * with the length field size and the coded size. Other tests cover malformed sets, a description
 * made from an image buffer with colour attachments, and an AAC description with its cookie, along
 * with the InvalidParameter failures of each creator.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

extern "C" {
#include <x264.h>
}

#include "Platform/CoreMedia/CoreMedia.h"

namespace {

// SPS and PPS (without start codes) that libx264 writes for a stream of this size and profile.
struct ParameterSets {
    std::vector<uint8_t> sps, pps;
};

// If the encoder fails to open, this returns empty sets, and the callers' ASSERT_FALSE(empty)
// checks turn that into a test failure.
ParameterSets x264ParameterSets(int width, int height, const char* profile) {
    x264_param_t param;
    x264_param_default_preset(&param, "ultrafast", "zerolatency");
    param.i_width = width;
    param.i_height = height;
    param.i_csp = X264_CSP_I420;
    param.i_log_level = X264_LOG_NONE;
    EXPECT_EQ(x264_param_apply_profile(&param, profile), 0);
    x264_t* encoder = x264_encoder_open(&param);
    EXPECT_NE(encoder, nullptr);
    ParameterSets sets;
    if (!encoder) return sets;
    x264_nal_t* nals = nullptr;
    int count = 0;
    // On success this returns a positive byte count and fills nals with the header NAL units, each
    // led by a start code; only SPS and PPS are kept.
    EXPECT_GT(x264_encoder_headers(encoder, &nals, &count), 0);
    for (int i = 0; i < count; ++i) {
        // Skip the Annex B start code (3 or 4 bytes).
        const uint8_t* p = nals[i].p_payload;
        int n = nals[i].i_payload;
        while (n > 0 && *p == 0) ++p, --n;
        ++p, --n;
        if (nals[i].i_type == NAL_SPS) sets.sps.assign(p, p + n);
        if (nals[i].i_type == NAL_PPS) sets.pps.assign(p, p + n);
    }
    x264_encoder_close(encoder);
    return sets;
}

struct H264Case {
    int width, height;
    const char* profile;
};

// Lets gtest name each parameter in its output as width x height and profile.
void PrintTo(const H264Case& c, std::ostream* os) { *os << c.width << "x" << c.height << " " << c.profile; }

class CMVideoFormatDescriptionH264 : public ::testing::TestWithParam<H264Case> {};

// Parameter sets go in and come back byte for byte, in order, with the length size; the
// dimensions are those of the SPS (cropping included: 1080 and odd-macroblock sizes).
TEST_P(CMVideoFormatDescriptionH264, ParameterSetsRoundTripAndGiveTheSize) {
    const auto c = GetParam();
    ParameterSets sets = x264ParameterSets(c.width, c.height, c.profile);
    ASSERT_FALSE(sets.sps.empty());
    ASSERT_FALSE(sets.pps.empty());
    const uint8_t* pointers[] = {sets.sps.data(), sets.pps.data()};
    const size_t sizes[] = {sets.sps.size(), sets.pps.size()};
    CMFormatDescriptionRef desc;
    // Two sets with a four-byte length field.
    ASSERT_EQ(CMVideoFormatDescriptionCreateFromH264ParameterSets(2, pointers, sizes, 4, &desc), noErr);
    EXPECT_EQ(CMFormatDescriptionGetMediaType(desc), kCMMediaType_Video);
    EXPECT_EQ(CMFormatDescriptionGetMediaSubType(desc), kCMVideoCodecType_H264);
    EXPECT_EQ(CMVideoFormatDescriptionGetDimensions(desc), (CMVideoDimensions{c.width, c.height}));

    size_t count = 0;
    int nalLength = 0;
    // With null pointer and size, only the set count and the length field size are asked for.
    ASSERT_EQ(CMVideoFormatDescriptionGetH264ParameterSetAtIndex(desc, 0, nullptr, nullptr, &count, &nalLength), noErr);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(nalLength, 4);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* p = nullptr;
        size_t n = 0;
        ASSERT_EQ(CMVideoFormatDescriptionGetH264ParameterSetAtIndex(desc, i, &p, &n, nullptr, nullptr), noErr);
        const auto& expected = i == 0 ? sets.sps : sets.pps;
        EXPECT_EQ(std::vector<uint8_t>(p, p + n), expected);
    }
    const uint8_t* p = nullptr;
    count = 0;
    // Index 2 is past the last set, so the call fails, but it still reports the count.
    EXPECT_EQ(CMVideoFormatDescriptionGetH264ParameterSetAtIndex(desc, 2, &p, nullptr, &count, nullptr),
              kCMFormatDescriptionError_InvalidParameter);
    EXPECT_EQ(count, 2u);
}

// 1080 needs cropping, 642x362 has odd macroblock counts, and the portrait 360x640 shows that
// width and height are not swapped.
INSTANTIATE_TEST_SUITE_P(Sizes, CMVideoFormatDescriptionH264,
                         ::testing::Values(H264Case{1280, 720, "baseline"}, H264Case{1920, 1080, "high"},
                                           H264Case{642, 362, "main"}, H264Case{360, 640, "high"}));

TEST(CMVideoFormatDescription, RefusesBadParameterSets) {
    ParameterSets sets = x264ParameterSets(640, 360, "baseline");
    ASSERT_FALSE(sets.sps.empty());
    // Four bytes keep the NAL header but cut the SPS short.
    std::vector<uint8_t> truncatedSps(sets.sps.begin(), sets.sps.begin() + 4);
    // Header byte 0x06 is NAL type 6, SEI, so this unit cannot stand as a PPS.
    std::vector<uint8_t> sei = {0x06, 0x05, 0x01, 0x00};
    struct Case {
        std::vector<const std::vector<uint8_t>*> sets;
        int nalLength;
    } cases[] = {
        {{&sets.sps, &sets.pps}, 3},   // length field size
        {{&sets.sps, &sets.pps}, 0},
        {{&sets.pps, &sets.sps}, 4},   // SPS must come first
        {{&sets.sps}, 4},              // no PPS
        {{&sets.sps, &sets.sps}, 4},   // still no PPS
        {{&truncatedSps, &sets.pps}, 4},
        {{&sets.sps, &sei}, 4},        // not a parameter set
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::vector<const uint8_t*> pointers;
        std::vector<size_t> sizes;
        for (const auto* s : cases[i].sets) {
            pointers.push_back(s->data());
            sizes.push_back(s->size());
        }
        CMFormatDescriptionRef desc;
        EXPECT_EQ(CMVideoFormatDescriptionCreateFromH264ParameterSets(pointers.size(), pointers.data(), sizes.data(),
                                                                      cases[i].nalLength, &desc),
                  kCMFormatDescriptionError_InvalidParameter)
            << "case " << i;
        // A refused call leaves desc null.
        EXPECT_FALSE(desc);
    }
    // Valid pointers with zero sizes are refused as well.
    const size_t zero[] = {0, 0};
    const uint8_t* pointers[] = {sets.sps.data(), sets.pps.data()};
    CMFormatDescriptionRef desc;
    EXPECT_EQ(CMVideoFormatDescriptionCreateFromH264ParameterSets(2, pointers, zero, 4, &desc),
              kCMFormatDescriptionError_InvalidParameter);
}

TEST(CMVideoFormatDescription, ForImageBufferCarriesFormatSizeAndColourAttachments) {
    CVPixelBufferRef b;
    // 641x361 is odd on both sides.
    ASSERT_EQ(CVPixelBufferCreate(641, 361, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr, &b),
              kCVReturnSuccess);
    CVBufferSetAttachment(b, kCVImageBufferYCbCrMatrixKey, kCVImageBufferYCbCrMatrix_ITU_R_709_2,
                          kCVAttachmentMode_ShouldPropagate);
    // An attachment marked ShouldNotPropagate must stay out of the description.
    CVBufferSetAttachment(b, "Scratch", true, kCVAttachmentMode_ShouldNotPropagate);
    CMVideoFormatDescriptionRef desc;
    ASSERT_EQ(CMVideoFormatDescriptionCreateForImageBuffer(b, &desc), noErr);
    EXPECT_EQ(CMFormatDescriptionGetMediaSubType(desc), kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
    EXPECT_EQ(CMVideoFormatDescriptionGetDimensions(desc), (CMVideoDimensions{641, 361}));
    EXPECT_EQ(CMFormatDescriptionGetExtension(desc, kCVImageBufferYCbCrMatrixKey),
              CFPropertyValue(kCVImageBufferYCbCrMatrix_ITU_R_709_2));
    // The full-range extension comes from the pixel format itself, since no attachment here sets
    // it.
    EXPECT_EQ(CMFormatDescriptionGetExtension(desc, kCMFormatDescriptionExtension_FullRangeVideo), CFPropertyValue(true));
    EXPECT_FALSE(CMFormatDescriptionGetExtension(desc, "Scratch"));
    EXPECT_TRUE(CMVideoFormatDescriptionMatchesImageBuffer(desc, b));

    CVPixelBufferRef other;
    ASSERT_EQ(CVPixelBufferCreate(641, 361, kCVPixelFormatType_32BGRA, nullptr, &other), kCVReturnSuccess);
    // A buffer of the same size but a different pixel format does not match.
    EXPECT_FALSE(CMVideoFormatDescriptionMatchesImageBuffer(desc, other));
    // A null buffer is refused and desc is left null.
    EXPECT_EQ(CMVideoFormatDescriptionCreateForImageBuffer(nullptr, &desc), kCMFormatDescriptionError_InvalidParameter);
    EXPECT_FALSE(desc);
    // A width of zero is refused.
    EXPECT_EQ(CMVideoFormatDescriptionCreate(kCMVideoCodecType_H264, 0, 720, nullptr, &desc),
              kCMFormatDescriptionError_InvalidParameter);
}

TEST(CMAudioFormatDescription, KeepsDescriptionAndCookie) {
    AudioStreamBasicDescription aac{};
    aac.mSampleRate = 44100;
    aac.mFormatID = kAudioFormatMPEG4AAC;
    aac.mFormatFlags = kMPEG4Object_AAC_LC;
    aac.mFramesPerPacket = 1024;
    aac.mChannelsPerFrame = 1;
    const uint8_t cookie[] = {0x12, 0x08};  // AudioSpecificConfig: AAC-LC, 44.1 kHz, mono
    CMAudioFormatDescriptionRef desc;
    ASSERT_EQ(CMAudioFormatDescriptionCreate(&aac, sizeof cookie, cookie, nullptr, &desc), noErr);
    EXPECT_EQ(CMFormatDescriptionGetMediaType(desc), kCMMediaType_Audio);
    EXPECT_EQ(CMFormatDescriptionGetMediaSubType(desc), kAudioFormatMPEG4AAC);
    ASSERT_NE(CMAudioFormatDescriptionGetStreamBasicDescription(desc), nullptr);
    EXPECT_EQ(*CMAudioFormatDescriptionGetStreamBasicDescription(desc), aac);
    size_t size = 0;
    const void* stored = CMAudioFormatDescriptionGetMagicCookie(desc, &size);
    ASSERT_EQ(size, sizeof cookie);
    EXPECT_EQ(std::memcmp(stored, cookie, size), 0);
    // An audio description reports zero dimensions.
    EXPECT_EQ(CMVideoFormatDescriptionGetDimensions(desc), CMVideoDimensions{});

    AudioStreamBasicDescription bad = aac;
    bad.mChannelsPerFrame = 0;
    EXPECT_EQ(CMAudioFormatDescriptionCreate(&bad, 0, nullptr, nullptr, &desc), kCMFormatDescriptionError_InvalidParameter);
    bad = aac;
    bad.mSampleRate = 0;
    EXPECT_EQ(CMAudioFormatDescriptionCreate(&bad, 0, nullptr, nullptr, &desc), kCMFormatDescriptionError_InvalidParameter);
    // A cookie size given with no cookie bytes is refused.
    EXPECT_EQ(CMAudioFormatDescriptionCreate(&aac, 2, nullptr, nullptr, &desc), kCMFormatDescriptionError_InvalidParameter);
    // The last refused call left desc null, so there is no description to read.
    EXPECT_EQ(CMAudioFormatDescriptionGetStreamBasicDescription(desc), nullptr);
}

}  // namespace
