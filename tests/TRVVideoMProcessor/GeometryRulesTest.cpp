// Crop rule and watermark placement tables.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>

#include "Video/TRVVideoMProcessor/Base/TRVMPUtil.h"
#include "Video/TRVVideoMProcessor/Base/TRVVideoMProcessorParam.h"

namespace {

// One row of the crop table: the source size, the orientation and scale mode set on the parameter,
// and the rectangle the crop rule must return.
struct CropCase {
    double width, height;
    int64_t orientation, scaleMode;
    CGRect expected;
};

// gtest uses this to name a row in failure output, for example 1280x720_o2_m3.
void PrintTo(const CropCase& c, std::ostream* os) {
    *os << c.width << "x" << c.height << "_o" << c.orientation << "_m" << c.scaleMode;
}

class CropRule : public testing::TestWithParam<CropCase> {};

// Each row also checks that the returned crop passes the usability test for its own source size.
TEST_P(CropRule, CentredEvenCrop) {
    const auto& c = GetParam();
    TRVVideoMProcessorParam param;
    param.setVideoProcessOrientation(c.orientation);
    param.setScaleMode(c.scaleMode);
    const CGRect r = TRVMPUtil::cropRegionWithVideoModuleParaCtx(param, CGSizeMake(c.width, c.height));
    EXPECT_EQ(r, c.expected) << r.origin.x << "," << r.origin.y << " " << r.size.width << "x" << r.size.height;
    EXPECT_TRUE(TRVMPUtil::isUsableCropRegion(r, CGSizeMake(c.width, c.height)));
}

// Trace of the 1280 x 720 rows: mode 2's 960-wide crop is centred at x = (1280 - 960) / 2 = 160,
// and mode 3's 720-wide crop at (1280 - 720) / 2 = 280. Portrait rows move the offset to y. The
// 640 x 480 mode 1 row keeps 360 rows at y = (480 - 360) / 2 = 60, and 642 x 481 loses one row to
// reach an even height.
INSTANTIATE_TEST_SUITE_P(
    Table, CropRule,
    testing::Values(
        // Landscape 1280 x 720.
        CropCase{1280, 720, 2, 1, CGRectMake(0, 0, 1280, 720)}, CropCase{1280, 720, 2, 2, CGRectMake(160, 0, 960, 720)},
        CropCase{1280, 720, 2, 3, CGRectMake(280, 0, 720, 720)}, CropCase{1280, 720, 2, 0, CGRectMake(0, 0, 1280, 720)},
        CropCase{1280, 720, 3, 7, CGRectMake(0, 0, 1280, 720)},
        // Portrait 720 x 1280.
        CropCase{720, 1280, 0, 1, CGRectMake(0, 0, 720, 1280)}, CropCase{720, 1280, 0, 2, CGRectMake(0, 160, 720, 960)},
        CropCase{720, 1280, 1, 3, CGRectMake(0, 280, 720, 720)},
        // Cuts the height; odd sides made even.
        CropCase{640, 480, 2, 1, CGRectMake(0, 60, 640, 360)}, CropCase{642, 481, 2, 0, CGRectMake(0, 0, 642, 480)},
        // Odd offset rounds half away from zero: (160 - 90) / 2 = 35.
        CropCase{160, 90, 2, 3, CGRectMake(35, 0, 90, 90)}));

// A default parameter on 1x1, 3x1 and 0x0 pictures must give a rectangle the check refuses. The
// direct checks then fix the rules: a NaN coordinate, an odd side, and x = 2 with width 4 reaching
// 6 in a 4-wide picture are refused. A 4 x 2 rectangle at y = 2 fits a 4 x 4 picture exactly.
TEST(CropRule, TinyOrBrokenPicturesGiveNoUsableCrop) {
    TRVVideoMProcessorParam param;
    for (CGSize size : {CGSizeMake(1, 1), CGSizeMake(3, 1), CGSizeMake(0, 0)}) {
        const CGRect r = TRVMPUtil::cropRegionWithVideoModuleParaCtx(param, size);
        EXPECT_FALSE(TRVMPUtil::isUsableCropRegion(r, size)) << size.width << "x" << size.height;
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(TRVMPUtil::isUsableCropRegion(CGRectMake(nan, 0, 2, 2), CGSizeMake(4, 4)));
    EXPECT_FALSE(TRVMPUtil::isUsableCropRegion(CGRectMake(0, 0, 3, 2), CGSizeMake(4, 4)));  // odd width
    EXPECT_FALSE(TRVMPUtil::isUsableCropRegion(CGRectMake(2, 0, 4, 2), CGSizeMake(4, 4)));  // outside
    EXPECT_TRUE(TRVMPUtil::isUsableCropRegion(CGRectMake(0, 2, 4, 2), CGSizeMake(4, 4)));
}

// One placement row: the position code, the caller's rectangle, and the rectangle expected inside
// a 1280 x 720 picture.
struct PlacementCase {
    int64_t location;
    CGRect rect;
    CGRect expected;
};

void PrintTo(const PlacementCase& c, std::ostream* os) {
    *os << "code" << c.location << "_" << c.rect.origin.x << "_" << c.rect.origin.y << "_" << c.rect.size.width;
}

class WaterMarkPlacement : public testing::TestWithParam<PlacementCase> {};

TEST_P(WaterMarkPlacement, InPicture1280x720) {
    const auto& c = GetParam();
    EXPECT_EQ(TRVMPUtil::videoWaterMarkLocation(c.location, c.rect, CGSizeMake(1280, 720)), c.expected);
}

// The caller's offsets act as margins from the chosen edges. Code 4 puts the 200 x 100 mark at x =
// 1280 - 200 - 10 = 1070 and y = 720 - 100 - 20 = 600. Code 5 centres it at (1280 - 200) / 2 = 540
// and (720 - 100) / 2 = 310.
INSTANTIATE_TEST_SUITE_P(
    Table, WaterMarkPlacement,
    testing::Values(PlacementCase{1, CGRectMake(10, 20, 200, 100), CGRectMake(10, 20, 200, 100)},
                    PlacementCase{2, CGRectMake(10, 20, 200, 100), CGRectMake(10, 600, 200, 100)},
                    PlacementCase{3, CGRectMake(10, 20, 200, 100), CGRectMake(1070, 20, 200, 100)},
                    PlacementCase{4, CGRectMake(10, 20, 200, 100), CGRectMake(1070, 600, 200, 100)},
                    PlacementCase{5, CGRectMake(10, 20, 200, 100), CGRectMake(540, 310, 200, 100)},
                    // Code 0 keeps the caller's size; x pulled back to W - w.
                    PlacementCase{0, CGRectMake(1200, 10, 300, 50), CGRectMake(980, 10, 300, 50)},
                    // Bottom-left below the picture: clamped to 0.
                    PlacementCase{2, CGRectMake(10, 700, 200, 100), CGRectMake(10, 0, 200, 100)},
                    // Wider than the picture: only raised to 0.
                    PlacementCase{1, CGRectMake(40, 0, 1500, 10), CGRectMake(40, 0, 1500, 10)},
                    PlacementCase{3, CGRectMake(40, 0, 1500, 10), CGRectMake(0, 0, 1500, 10)},
                    // Unknown codes count from the top-left.
                    PlacementCase{7, CGRectMake(10, 20, 200, 100), CGRectMake(10, 20, 200, 100)},
                    PlacementCase{-1, CGRectMake(-5, 20, 200, 100), CGRectMake(0, 20, 200, 100)}));

// Negative offsets and the zero rectangle are accepted. NaN, infinite or negative sizes, and
// offsets as large as 1e12, are refused.
TEST(WaterMarkRect, OutsideNumbersAreRefused) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(TRVMPUtil::isUsableWaterMarkRect(CGRectMake(-20, 10, 100, 50)));
    EXPECT_TRUE(TRVMPUtil::isUsableWaterMarkRect(CGRectZero));
    EXPECT_FALSE(TRVMPUtil::isUsableWaterMarkRect(CGRectMake(nan, 0, 10, 10)));
    EXPECT_FALSE(TRVMPUtil::isUsableWaterMarkRect(CGRectMake(0, 0, inf, 10)));
    EXPECT_FALSE(TRVMPUtil::isUsableWaterMarkRect(CGRectMake(0, 0, -1, 10)));
    EXPECT_FALSE(TRVMPUtil::isUsableWaterMarkRect(CGRectMake(1e12, 0, 10, 10)));
}

}  // namespace
