/*
 * Tests the converter between Core Video pixel buffers and I420 buffers. NV12 and BGRA input is
 * read into I420 and may be cropped by a rectangle or an aspect ratio, scaled, mirrored and
 * rotated. The result is written back to NV12 or BGRA pixel buffers, or wrapped in sample buffers.
 * Geometry is checked with a 64 x 48 picture whose four quadrants have distinct colours, by asking
 * which quadrant's colour shows up in each corner of the output. Exact copies are compared pixel
 * by pixel against a ramp picture, and invalid formats, rectangles, scales and rotations must
 * return nothing and leave the source unlocked.
 */
#include "Video/TRVVideoBasic/Common/TRVVideoYUVConverter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support/video/VideoTestPictures.h"

using namespace trvtest;

namespace {

// Reads one pixel's Y, U and V. Y is at full resolution and U and V at half resolution in both
// axes, and each row is found through its plane's stride rather than the width. For pixel (5, 3)
// that is Y row 3 column 5 and chroma row 1 column 2, so neighbouring pixels can share chroma.
YUV i420At(const TRVI420Buffer& b, int x, int y) {
    return YUV{b.dataY()[y * b.strideY() + x], b.dataU()[y / 2 * b.strideU() + x / 2],
               b.dataV()[y / 2 * b.strideV() + x / 2]};
}

// The quadrant (0 TL, 1 TR, 2 BL, 3 BR) of the 64 x 48 YUV quadrant picture a pixel came from.
int quadrantOf(const YUV& c) {
    // q % 2 picks the right column (x 63) and q / 2 the bottom row (y 47), so q 3 compares against
    // the colour at (63, 47). The colours are always those of the 64 x 48 picture, whatever size
    // the buffer being read has. A colour matching no quadrant gives -1, which makes any expected
    // corner array fail.
    for (int q = 0; q < 4; ++q)
        if (c == quadrantYUV(q % 2 ? 63 : 0, q / 2 ? 47 : 0, 64, 48)) return q;
    return -1;
}

// Quadrants seen in the corners of a picture: TL, TR, BL, BR.
std::array<int, 4> corners(const TRVI420Buffer& b) {
    // Samples one pixel inside each edge: for a 64 x 48 output that is (1, 1), (62, 1), (1, 46)
    // and (62, 46). For a rotated 48 x 64 output the x and y limits follow its swapped size.
    const int w = static_cast<int>(b.width()) - 2, h = static_cast<int>(b.height()) - 2;
    return {quadrantOf(i420At(b, 1, 1)), quadrantOf(i420At(b, w, 1)), quadrantOf(i420At(b, 1, h)),
            quadrantOf(i420At(b, w, h))};
}

// The expected sizes follow one rule across the cases. A ratio in (0, 1] is short side over long
// side, and the long side is cut to match: 1280 x 720 at 0.75 gives 720 / 0.75 = 960 wide, and 720
// x 1280 gives 960 high. A ratio of 0, above 1 or NaN leaves the size untouched, odd values
// included (641 x 479). 641 x 481 at 1.0 comes out 480 x 480, so a cropped size is brought down to
// an even one.
TEST(TRVVideoYUVConverter, OutputDimensions) {
    struct Case {
        int w, h;
        float ratio;
        int ew, eh;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {1280, 720, 0.5625f, 1280, 720}, {1280, 720, 0.75f, 960, 720}, {720, 1280, 0.75f, 720, 960},
        {640, 480, 1.0f, 480, 480},      {641, 479, 0.f, 641, 479},    {641, 479, 1.5f, 641, 479},
        {641, 479, nan, 641, 479},       {641, 481, 1.0f, 480, 480},
    };
    for (const Case& c : cases) {
        // Only the size is computed here; no pixels are converted.
        const CMVideoDimensions d = TRVVideoYUVConverter::outputVideoDimens({c.w, c.h}, c.ratio);
        EXPECT_EQ(d.width, c.ew) << c.w << "x" << c.h << " @ " << c.ratio;
        EXPECT_EQ(d.height, c.eh) << c.w << "x" << c.h << " @ " << c.ratio;
    }
}

// The NV12 picture is 37 x 21, odd in both directions, so the last column and the last row have no
// partner in their 2 x 2 chroma block.
TEST(TRVVideoYUVConverter, NV12AndBGRAToI420) {
    // Odd size, padded rows: every pixel comes across.
    auto nv12 = makeYUVBuffer(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 37, 21, yuvRamp());
    // Called with the buffer alone, the output must keep the input's size and every sample.
    auto i420 = TRVVideoYUVConverter::pixelBufferToI420(nv12);
    ASSERT_TRUE(i420);
    ASSERT_EQ(i420->width(), 37);
    for (int y = 0; y < 21; ++y)
        for (int x = 0; x < 37; ++x) ASSERT_EQ(i420At(*i420, x, y), yuvAt(nv12, x, y)) << x << "," << y;

    auto bgra = makeRGBBuffer(kCVPixelFormatType_32BGRA, 64, 48, quadrants(64, 48));
    auto fromRGB = TRVVideoYUVConverter::pixelBufferToI420(bgra);
    ASSERT_TRUE(fromRGB);
    // BT.601 studio range: white Y 235, blue Y 41.
    EXPECT_NEAR(i420At(*fromRGB, 63, 47).y, 235, 1);
    EXPECT_NEAR(i420At(*fromRGB, 0, 47).y, 41, 1);

    // Formats the converter does not read.
    EXPECT_FALSE(TRVVideoYUVConverter::pixelBufferToI420(
        makeRGBBuffer(kCVPixelFormatType_32ARGB, 8, 8, quadrants(8, 8))));
    // A three-plane 420 input, a 32ARGB input and a null buffer are all refused; only the
    // bi-planar full-range and 32BGRA inputs succeed in this test.
    EXPECT_FALSE(TRVVideoYUVConverter::pixelBufferToI420(
        makeYUVBuffer(kCVPixelFormatType_420YpCbCr8Planar, 8, 8, yuvRamp())));
    EXPECT_FALSE(TRVVideoYUVConverter::pixelBufferToI420(nullptr));
}

// Each case runs on the same source, and the expected corner arrays trace each stage. Mirror swaps
// left and right to {1, 0, 3, 2}, and rotate 90 turns clockwise so the bottom-left quadrant lands
// top left ({2, 0, 3, 1}). "mirror then rotate 90" gives {3, 1, 2, 0}, the mirrored order turned
// clockwise, so mirroring comes before rotation.
TEST(TRVVideoYUVConverter, CropScaleMirrorRotateStages) {
    auto picture = makeYUVBuffer(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 64, 48, yuvQuadrants(64, 48));
    struct Case {
        const char* name;
        float crop;
        CGRect rect;
        float scale;
        bool mirror;
        int rotation;
        int w, h;
        std::array<int, 4> corners;
    };
    // Ratio 0.5 on 64 x 48 keeps the width and cuts the height to 64 × 0.5 = 32, taking 8 rows
    // from each end; 16 rows of each half remain, so the corners are unchanged. The 33.7 rectangle
    // must keep its 30 x 22 size and stay wholly inside the bottom-right quadrant once its origin
    // is evened out.
    const Case cases[] = {
        {"plain", 0.f, CGRectZero, 1.f, false, 0, 64, 48, {0, 1, 2, 3}},
        {"rect: bottom-right quadrant", 0.f, CGRectMake(32, 24, 32, 24), 1.f, false, 0, 32, 24, {3, 3, 3, 3}},
        {"rect: odd origin made even", 0.f, CGRectMake(33.7, 25, 30, 22), 1.f, false, 0, 30, 22, {3, 3, 3, 3}},
        {"ratio 0.75 keeps the middle", 0.75f, CGRectZero, 1.f, false, 0, 64, 48, {0, 1, 2, 3}},
        {"ratio 0.5 cuts top and bottom", 0.5f, CGRectZero, 1.f, false, 0, 64, 32, {0, 1, 2, 3}},
        {"scale half", 0.f, CGRectZero, 0.5f, false, 0, 32, 24, {0, 1, 2, 3}},
        {"mirror", 0.f, CGRectZero, 1.f, true, 0, 64, 48, {1, 0, 3, 2}},
        {"rotate 90", 0.f, CGRectZero, 1.f, false, 90, 48, 64, {2, 0, 3, 1}},
        {"rotate 180", 0.f, CGRectZero, 1.f, false, 180, 64, 48, {3, 2, 1, 0}},
        {"rotate 270", 0.f, CGRectZero, 1.f, false, 270, 48, 64, {1, 3, 0, 2}},
        {"mirror then rotate 90", 0.f, CGRectZero, 1.f, true, 90, 48, 64, {3, 1, 2, 0}},
    };
    for (const Case& c : cases) {
        // The arguments are source, crop ratio, crop rectangle (CGRectZero for none), scale,
        // mirror and rotation in degrees.
        auto out = TRVVideoYUVConverter::pixelBufferToI420(picture, c.crop, c.rect, c.scale, c.mirror, c.rotation);
        ASSERT_TRUE(out) << c.name;
        EXPECT_EQ(out->width(), c.w) << c.name;
        EXPECT_EQ(out->height(), c.h) << c.name;
        EXPECT_EQ(corners(*out), c.corners) << c.name;
    }
    // The crop is exact, pixel by pixel, and leaves the source buffer unlocked.
    auto ramp = makeYUVBuffer(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 40, 30, yuvRamp());
    // The rectangle has an even origin (6, 4) and an odd size (21 x 13). With that origin, output
    // chroma index x / 2 maps to source (x + 6) / 2 = x / 2 + 3, so both luma and chroma must
    // equal the source at an offset of (6, 4).
    auto cut = TRVVideoYUVConverter::pixelBufferToI420(ramp, 0.f, CGRectMake(6, 4, 21, 13), 1.f, false, 0);
    ASSERT_TRUE(cut);
    for (int y = 0; y < 13; ++y)
        for (int x = 0; x < 21; ++x) ASSERT_EQ(i420At(*cut, x, y), yuvAt(ramp, x + 6, y + 4)) << x << "," << y;
    // The source must be unlocked again once the conversion returns.
    EXPECT_FALSE(ramp->isLocked());
}

// Each rectangle breaks the 64 x 48 bounds or is not finite. (40, 0, 32, 16) ends at x 72 and (0,
// 40, 16, 16) at y 56. The others start at x -2, are 65 wide, or have a NaN origin, an infinite
// width, a 1e12 size or a width of 0.5.
TEST(TRVVideoYUVConverter, GeometryFromOutsideIsChecked) {
    auto picture = makeYUVBuffer(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 64, 48, yuvRamp());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const CGRect badRects[] = {
        CGRectMake(40, 0, 32, 16),  CGRectMake(0, 40, 16, 16), CGRectMake(-2, 0, 16, 16), CGRectMake(0, 0, 65, 48),
        CGRectMake(nan, 0, 16, 16), CGRectMake(0, 0, inf, 16), CGRectMake(0, 0, 1e12, 1e12), CGRectMake(2, 2, 0.5, 16),
    };
    for (const CGRect& r : badRects)
        EXPECT_FALSE(TRVVideoYUVConverter::pixelBufferToI420(picture, 0.f, r, 1.f, false, 0))
            << r.origin.x << "," << r.origin.y << " " << r.size.width << "x" << r.size.height;
    // Zero, negative, NaN, infinite, 1e6 and 0.001 scales are refused; 0.001 would leave 64 ×
    // 0.001 = 0.064 pixels of width.
    const float badScales[] = {0.f, -1.f, std::numeric_limits<float>::quiet_NaN(),
                               std::numeric_limits<float>::infinity(), 1e6f, 0.001f};
    for (float s : badScales) EXPECT_FALSE(TRVVideoYUVConverter::pixelBufferToI420(picture, 0.f, CGRectZero, s, false, 0)) << s;
    // Only quarter turns are accepted; 45 degrees fails the whole conversion.
    EXPECT_FALSE(TRVVideoYUVConverter::pixelBufferToI420(picture, 0.f, CGRectZero, 1.f, false, 45));
    // A NaN crop ratio counts as "crop", finds nothing to cut and leaves the picture whole.
    auto whole = TRVVideoYUVConverter::pixelBufferToI420(picture, std::numeric_limits<float>::quiet_NaN(), CGRectZero,
                                                         1.f, false, 0);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->width(), 64);
    // This is checked after the refused calls and the NaN-ratio call, so none of those paths may
    // leave the source locked.
    EXPECT_FALSE(picture->isLocked());
}

TEST(TRVVideoYUVConverter, I420ToPixelBuffersAndBack) {
    auto nv12 = makeYUVBuffer(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 31, 17, yuvRamp());
    auto i420 = TRVVideoYUVConverter::pixelBufferToI420(nv12);
    ASSERT_TRUE(i420);
    // The 31 x 17 picture, odd again, must come back as full-range NV12 backed by an IOSurface and
    // equal to the original sample for sample.
    CVPixelBufferRef back = TRVVideoYUVConverter::i420FrameToPixelBuffer(i420);
    ASSERT_TRUE(back);
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(back), kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
    EXPECT_TRUE(back->attributes().ioSurfaceBacked);
    for (int y = 0; y < 17; ++y)
        for (int x = 0; x < 31; ++x) ASSERT_EQ(yuvAt(back, x, y), yuvAt(nv12, x, y)) << x << "," << y;

    auto bgra = makeRGBBuffer(kCVPixelFormatType_32BGRA, 32, 32, quadrants(32, 32));
    // BGRA goes to I420 and back to BGRA in one expression; the I420 buffer in between is held
    // only for that call.
    CVPixelBufferRef rgb = TRVVideoYUVConverter::i420FrameToRGBPixelBuffer(TRVVideoYUVConverter::pixelBufferToI420(bgra));
    ASSERT_TRUE(rgb);
    // The points sit inside the 16 x 16 quadrants of the 32 x 32 picture, away from their shared
    // edges, so each 2 x 2 chroma block covers a single colour.
    for (auto [x, y] : {std::pair{3, 3}, std::pair{28, 3}, std::pair{3, 28}, std::pair{28, 28}}) {
        const RGB want = quadrantColor(x, y, 32, 32), got = rgbAt(rgb, x, y);
        // Studio-range YUV keeps the colours within a few steps.
        EXPECT_NEAR(got.r, want.r, 5) << x << "," << y;
        EXPECT_NEAR(got.g, want.g, 5) << x << "," << y;
        EXPECT_NEAR(got.b, want.b, 5) << x << "," << y;
    }

    // With true the copy is mirrored horizontally: luma at x must equal the source's at 30 - x,
    // which is the 31-pixel width minus one. Only luma is compared for the mirrored copy.
    auto mirrored = TRVVideoYUVConverter::i420Copy(i420, true);
    auto copied = TRVVideoYUVConverter::i420Copy(i420, false);
    ASSERT_TRUE(mirrored && copied);
    // The plain copy must own its memory rather than share the source's data.
    EXPECT_NE(copied->data(), i420->data());
    for (int y = 0; y < 17; ++y)
        for (int x = 0; x < 31; ++x) {
            ASSERT_EQ(i420At(*copied, x, y), i420At(*i420, x, y));
            ASSERT_EQ(i420At(*mirrored, x, y).y, i420At(*i420, 30 - x, y).y);
        }
    // Null input to the conversion back and to the copy gives nothing.
    EXPECT_FALSE(TRVVideoYUVConverter::i420FrameToPixelBuffer(nullptr));
    EXPECT_FALSE(TRVVideoYUVConverter::i420Copy(nullptr, true));
}

// CVPixelBufferRef acts as a shared pointer here, so a weak_ptr can count its owners. Passing the
// caller's reference by move must hand that ownership to the sample buffer, which leaves the count
// unchanged and mine null.
TEST(TRVVideoYUVConverter, SampleBufferTakesOverTheReference) {
    CVPixelBufferRef pixelBuffer = makeRGBBuffer(kCVPixelFormatType_32BGRA, 16, 16, quadrants(16, 16));
    std::weak_ptr<CVPixelBuffer> watch = pixelBuffer;
    CVPixelBufferRef mine = pixelBuffer;  // the caller's own reference, as the facade takes it
    const long before = watch.use_count();
    CMSampleBufferRef sample = TRVVideoYUVConverter::pixelBufferToSampleBuffer(std::move(mine), CMTimeMake(3, 30));
    ASSERT_TRUE(sample);
    EXPECT_EQ(mine, nullptr);
    EXPECT_EQ(watch.use_count(), before);  // the consumed reference became the sample buffer's
    EXPECT_EQ(CMSampleBufferGetImageBuffer(sample), pixelBuffer);
    EXPECT_TRUE(CMSampleBufferDataIsReady(sample));
    EXPECT_EQ(CMTimeCompare(CMSampleBufferGetPresentationTimeStamp(sample), CMTimeMake(3, 30)), 0);
    // Only a presentation time is set; the decode time stays invalid.
    EXPECT_FALSE(CMTIME_IS_VALID(CMSampleBufferGetDecodeTimeStamp(sample)));
    // Once the test drops its reference, only the sample holds the pixel buffer, and resetting the
    // sample frees it.
    pixelBuffer.reset();
    EXPECT_FALSE(watch.expired());  // the sample buffer keeps the picture alive
    sample.reset();
    EXPECT_TRUE(watch.expired());

    EXPECT_FALSE(TRVVideoYUVConverter::pixelBufferToSampleBuffer(nullptr, kCMTimeZero));
    // Without a time argument, the presentation time comes from a clock above 1.6e9 seconds rather
    // than starting at zero.
    auto wall = TRVVideoYUVConverter::pixelBufferToSampleBuffer(
        makeRGBBuffer(kCVPixelFormatType_32BGRA, 4, 4, quadrants(4, 4)));
    ASSERT_TRUE(wall);
    EXPECT_GT(CMTimeGetSeconds(CMSampleBufferGetPresentationTimeStamp(wall)), 1.6e9);

    // An 8 x 8 black I420 buffer is turned into a full-range NV12 sample and a BGRA sample, both
    // at 1 s.
    auto i420 = std::make_shared<TRVI420Buffer>(8, 8);
    i420->fillBlack();
    auto nv12Sample = TRVVideoYUVConverter::convertToSampleBuffer(i420, CMTimeMake(1, 1));
    auto rgbSample = TRVVideoYUVConverter::convertToRGBSampleBuffer(i420, CMTimeMake(1, 1));
    ASSERT_TRUE(nv12Sample && rgbSample);
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(CMSampleBufferGetImageBuffer(nv12Sample)),
              kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(CMSampleBufferGetImageBuffer(rgbSample)), kCVPixelFormatType_32BGRA);
}

}  // namespace
