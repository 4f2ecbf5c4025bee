/*
 * Pins the results of the pre-processor's geometry helpers against fixed inputs: watermark
 * placement and size, quality-to-size and orientation conversions, crop regions, and the wrapping
 * and deep copy of pixel buffers. Most checks are tables of inputs and expected outputs, looped
 * through with each failure tagged by its inputs. No state passes between tests.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoCrop/TRVVideoCrop.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUVideoUtil.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoProcessUtil.h"
#include "tests/support/video/VideoTestPictures.h"

namespace {

// Compares all four components within 1e-6, so computed fractions such as 45/46 still match. The
// label names the failing row.
void expectRect(CGRect got, double x, double y, double w, double h, const std::string& what) {
    EXPECT_NEAR(got.origin.x, x, 1e-6) << what;
    EXPECT_NEAR(got.origin.y, y, 1e-6) << what;
    EXPECT_NEAR(got.size.width, w, 1e-6) << what;
    EXPECT_NEAR(got.size.height, h, 1e-6) << what;
}

}  // namespace

TEST(TRVVideoProcessUtil, WatermarkPlacementTable) {
    const CGRect frame = CGRectMake(0, 0, 640, 480);
    struct Case {
        long code;
        CGRect rect;
        double x, y;
    };
    // Origins are for a 640x480 frame. For example, code 4 with margins 10,20 gives x = 640-100-10
    // = 530 and y = 480-50-20 = 410. Code 5 centred gives (640-100)/2 = 270 and (480-50)/2 = 215.
    const std::vector<Case> cases = {
        {4, CGRectMake(10, 20, 100, 50), 530, 410},   // from the bottom-right
        {1, CGRectMake(600, 10, 100, 50), 540, 10},   // clamped inside
        {5, CGRectMake(0, 0, 800, 600), 0, 0},        // larger than the frame
        {5, CGRectMake(0, 0, 100, 50), 270, 215},     // centred
        {2, CGRectMake(10, 20, 100, 50), 10, 410},    // from the bottom-left
        {3, CGRectMake(10, 20, 100, 50), 530, 20},    // from the top-right
        {9, CGRectMake(-5, -7, 100, 50), 0, 0},       // unknown code, kept inside
    };
    for (const auto& c : cases) {
        const CGRect got = TRVVideoProcessUtil::videoWaterMarkLocation(c.code, c.rect, frame);
        // The expected size is the input's own in every row, so placement only moves the origin,
        // even for a rect larger than the frame.
        expectRect(got, c.x, c.y, c.rect.size.width, c.rect.size.height, "code " + std::to_string(c.code));
    }
    // Preview move: portrait moves x, landscape y, by the offset of the scale mode and quality.
    const CGRect view = CGRectMake(0, 0, 360, 640);
    // The labels hold each offset: 10+60 = 70 and 300+18 = 318. For landscape, 100-105 = -5, which
    // is expected to stay outside the view unclamped.
    expectRect(TRVVideoProcessUtil::videoWaterMarkLocation(1, CGRectMake(10, 10, 50, 50), 3, view, 0, 0), 70, 10, 50,
               50, "portrait +60");
    expectRect(TRVVideoProcessUtil::videoWaterMarkLocation(4, CGRectMake(100, 100, 50, 50), 3, view, 2, 3), 100, -5, 50,
               50, "landscape -105");
    expectRect(TRVVideoProcessUtil::videoWaterMarkLocation(0, CGRectMake(300, 10, 50, 50), 9, view, 0, 2), 318, 10, 50,
               50, "code 0 right half +18");
}

TEST(TRVVideoProcessUtil, SizeAndOrientationTables) {
    const CGSize wide = TRVVideoProcessUtil::videoWaterMarkSize(3, 2, 1, TRVVideoPreProcessorParaCtx{});
    EXPECT_EQ(wide.width, 640);
    EXPECT_EQ(wide.height, 360);
    // The size 192x144 with a second argument of 0 maps to 0, and the unmatched 100x100 also gives
    // 0. Orientation -1 falls back to 1, the same as 0.
    EXPECT_EQ(TRVVideoProcessUtil::videoStreamingQualityConvertSize(9, 0), CGSizeMake(144, 192));
    EXPECT_EQ(TRVVideoProcessUtil::videoStreamingQualityConvertSize(6, 3), CGSizeMake(1920, 1080));
    EXPECT_EQ(TRVVideoProcessUtil::videoSizeConvertStreamingQuality(CGSizeMake(192, 144), 0), 0);
    EXPECT_EQ(TRVVideoProcessUtil::videoSizeConvertStreamingQuality(CGSizeMake(1920, 1080), 2), 6);
    EXPECT_EQ(TRVVideoProcessUtil::videoSizeConvertStreamingQuality(CGSizeMake(100, 100), 0), 0);
    EXPECT_EQ(TRVVideoProcessUtil::videoOrientationConvertInterfaceOrientation(0), 1);
    EXPECT_EQ(TRVVideoProcessUtil::videoOrientationConvertInterfaceOrientation(3), 4);
    EXPECT_EQ(TRVVideoProcessUtil::videoOrientationConvertInterfaceOrientation(-1), 1);
    // These two expectations are only checked with a 360x640 encode size set.
    TRVVideoPreProcessorParaCtx param;
    param.EncodeWidth = 360;
    param.EncodeHeight = 640;
    EXPECT_EQ(TRVVideoProcessUtil::videoWaterMarkSize(3, 2, 4, param), CGSizeMake(640, 360));
    EXPECT_EQ(TRVVideoProcessUtil::videoWaterMarkSize(3, 0, 5, param), CGSizeMake(0, 0));
}

TEST(TRVVideoCrop, CropTable) {
    TRVVideoPreProcessorParaCtx param;
    // A and B are the fractional extents expected for quality 2 and quality 6 in mode 0.
    const double A = 45.0 / 46, B = 135.0 / 136;
    struct Case {
        long quality, orientation, mode, outMode;
        double x, y, w, h;
    };
    // Each row holds quality, orientation, mode, outMode, then a normalised rect. Orientation 2 or
    // 3 swaps the axes: for example, {2,0,...,A,1} becomes {2,2,...,1,A}. Crops are centred, as in
    // 0.15625+0.6875+0.15625 = 1, and mode 5 expects an empty rect.
    const std::vector<Case> cases = {
        {2, 0, 0, 0, 0, 0, A, 1},          {2, 2, 0, 0, 0, 0, 1, A},
        {2, 0, 0, 1, 0, 0, 1, 1},          {6, 0, 0, 0, 0, 0, B, 1},
        {3, 0, 0, 0, 0, 0, 1, 1},          {1, 0, 1, 0, 0.15625, 0, 0.6875, 1},
        {1, 3, 1, 1, 0, 0.15625, 1, 0.6875}, {4, 0, 1, 1, 0, 0, 1, 1},
        {1, 0, 2, 0, 1.0 / 24, 0, 11.0 / 12, 1}, {4, 0, 2, 0, 0, 0.125, B, 0.75},
        {4, 2, 2, 0, 0.125, 0, 0.75, B},   {6, 2, 2, 1, 0.125, 0, 0.75, 1},
        {3, 0, 2, 0, 0, 0, 1, 1},          {1, 0, 3, 0, 0, 1.0 / 11, 1, 9.0 / 11},
        {2, 2, 3, 0, 0.125, 0, 0.75, A},   {4, 0, 3, 1, 0, 0.21875, 1, 0.5625},
        {0, 0, 3, 0, 0, 0.125, 1, 0.75},   {3, 0, 5, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        expectRect(TRVVideoCrop::cropRegionWithQuality(c.quality, c.orientation, c.mode, c.outMode, param), c.x, c.y,
                   c.w, c.h,
                   "q" + std::to_string(c.quality) + " o" + std::to_string(c.orientation) + " m" +
                       std::to_string(c.mode) + " out" + std::to_string(c.outMode));
    }
    // Mode 4 depends on the encode size. At 360x640 it trims 0.125 from each side. Widening to 600
    // makes the same call expect the whole frame.
    param.EncodeWidth = 360;
    param.EncodeHeight = 640;
    expectRect(TRVVideoCrop::cropRegionWithQuality(3, 0, 4, 0, param), 0.125, 0, 0.75, 1, "mode 4 portrait");
    expectRect(TRVVideoCrop::cropRegionWithQuality(3, 2, 4, 0, param), 0, 0.125, 1, 0.75, "mode 4 landscape");
    param.EncodeWidth = 600;
    expectRect(TRVVideoCrop::cropRegionWithQuality(3, 0, 4, 0, param), 0, 0, 1, 1, "mode 4 larger than the quality");
}

TEST(TRVGPUVideoUtil, SampleBufferWrapAndDeepCopyAcrossRowLayouts) {
    // Width 33 gives odd chroma half-rows. The copy is checked to have a different row stride, so
    // samples are compared by coordinate rather than byte for byte.
    auto source = trvtest::makeYUVBuffer(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 33, 17, trvtest::yuvRamp(), 0);
    CMSampleBufferRef sample;
    // The timing passes duration 1/30 and presentation time 4/30, so the presentation timestamp's
    // value must read back as 4.
    CreateSampleBuffer(source, &sample, CMSampleTimingInfo{CMTimeMake(1, 30), CMTimeMake(4, 30), kCMTimeInvalid});
    ASSERT_TRUE(sample);
    EXPECT_EQ(CMSampleBufferGetImageBuffer(sample), source);
    EXPECT_EQ(CMSampleBufferGetPresentationTimeStamp(sample).value, 4);
    CMSampleBufferRef none;
    // A null pixel buffer is expected to yield no sample buffer.
    CreateSampleBuffer(nullptr, &none, CMSampleTimingInfo{});
    EXPECT_FALSE(none);

    auto copy = TRVGPUVideoUtil::deepCopyPixelBuffer(source);
    ASSERT_TRUE(copy);
    EXPECT_NE(CVPixelBufferGetBytesPerRowOfPlane(copy, 0), CVPixelBufferGetBytesPerRowOfPlane(source, 0));
    // The point (32,16) is the ramp's last pixel, inside the final odd chroma half-row. The point
    // (17,9) is an interior sample.
    for (auto [x, y] : {std::pair{0, 0}, std::pair{32, 16}, std::pair{17, 9}}) {
        EXPECT_EQ(trvtest::yuvAt(copy, x, y), trvtest::yuvAt(source, x, y)) << x << "," << y;
    }
}
