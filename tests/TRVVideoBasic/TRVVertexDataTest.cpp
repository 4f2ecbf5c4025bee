/*
 * Checks the vertex writers against one hand-made table of every rotation and flip pairing.
 * TRVRenderVertexData writes interleaved position and texture pairs, and
 * TRVRenderGetVertexTextureData writes separate arrays. TRVMPGetVertexTextureData exchanges top
 * and bottom rows, and TRVComputeVertexData builds the uncropped GL display fan. Further tests
 * cover TRVGetGlobalVertexData's fill-mode scale, including views with a zero side, the texture
 * edges of a cropped wide picture, unknown rotation or flip values, and exact view-rect
 * comparison. The crop gives every edge a distinct texture value, so a swapped corner shows up as
 * a wrong number.
 */
#include "Video/TRVVideoBasic/Common/TRVVertexData.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <ostream>

#include "Video/TRVVideoBasic/Common/TRVI420Buffer.h"

namespace {

std::shared_ptr<TRVVideoRenderFrame> frameOf(int width, int height, TRVFillModeType fill = TRVFillModeStretch,
                                             TRVVideoRotation rotation = TRVVideoRotation_0,
                                             TRVVideoFlipMode flip = TRVVideoFlipModeNone) {
    // The I420 buffer only gives the frame its size; its pixels and the timestamp 1 are never
    // read.
    return std::make_shared<TRVVideoRenderFrame>(std::make_shared<TRVI420Buffer>(width, height), rotation, flip, fill, 1);
}

// Crop of a 1000 x 500 buffer with distinct edges: uL 0.1, uR 0.7, vT 0.2, vB 0.8.
constexpr int32_t kCropX = 100, kCropY = 100, kCropW = 600, kCropH = 300;
constexpr uint32_t kBufW = 1000, kBufH = 500;
// Worked out from the crop: L = 100/1000, R = 700/1000, T = 100/500 and B = 400/500.
constexpr float L = 0.1f, R = 0.7f, T = 0.2f, B = 0.8f;

struct TableRow {
    int rotation;
    int flip;
    std::array<float, 8> uv;  // BL, BR, TL, TR
};

// The display table: texture corner of the output's bottom-left, bottom-right, top-left, top-right.
const TableRow kTable[] = {
    {0, 0, {L, B, R, B, L, T, R, T}},   {0, 1, {R, B, L, B, R, T, L, T}},   {0, 2, {L, T, R, T, L, B, R, B}},
    {90, 0, {R, B, R, T, L, B, L, T}},  {90, 1, {R, T, R, B, L, T, L, B}},  {90, 2, {L, B, L, T, R, B, R, T}},
    {180, 0, {R, T, L, T, R, B, L, B}}, {180, 1, {L, T, R, T, L, B, R, B}}, {180, 2, {R, B, L, B, R, T, L, T}},
    {270, 0, {L, T, L, B, R, T, R, B}}, {270, 1, {L, B, L, T, R, B, R, T}}, {270, 2, {R, T, R, B, L, T, L, B}},
};

// gtest uses this to name the failing parameter in its messages.
void PrintTo(const TableRow& row, std::ostream* os) { *os << "rotation " << row.rotation << " flip " << row.flip; }

class DisplayTable : public ::testing::TestWithParam<TableRow> {};

TEST_P(DisplayTable, EveryWriterFollowsTheTable) {
    const TableRow& row = GetParam();
    const auto rotation = static_cast<TRVVideoRotation>(row.rotation);
    const auto flip = static_cast<TRVVideoFlipMode>(row.flip);
    // The frame, view and crop are all 600x300, so stretch gives positions of exactly -1 and 1.
    auto frame = frameOf(600, 300, TRVFillModeStretch);
    const CGRect view = CGRectMake(0, 0, 600, 300);

    // Each vertex is x, y, u, v, in the order bottom-left, bottom-right, top-left, top-right.
    float interleaved[16] = {};
    TRVRenderVertexData(kCropX, kCropY, kCropW, kCropH, kBufW, kBufH, rotation, flip, TRVFillModeStretch, view, *frame,
                        interleaved);
    const float positions[8] = {-1, -1, 1, -1, -1, 1, 1, 1};
    for (int i = 0; i < 4; ++i) {
        EXPECT_FLOAT_EQ(interleaved[4 * i], positions[2 * i]);
        EXPECT_FLOAT_EQ(interleaved[4 * i + 1], positions[2 * i + 1]);
        EXPECT_FLOAT_EQ(interleaved[4 * i + 2], row.uv[2 * i]) << "vertex " << i;
        EXPECT_FLOAT_EQ(interleaved[4 * i + 3], row.uv[2 * i + 1]) << "vertex " << i;
    }

    float pos[8] = {}, uv[8] = {};
    TRVRenderGetVertexTextureData(kCropX, kCropY, kCropW, kCropH, kBufW, kBufH, rotation, flip, TRVFillModeStretch,
                                  view, *frame, pos, uv);
    for (int i = 0; i < 8; ++i) {
        EXPECT_FLOAT_EQ(pos[i], positions[i]);
        EXPECT_FLOAT_EQ(uv[i], row.uv[i]);
    }

    // The processing head's variant exchanges the rows: BL<-TL, BR<-TR, TL<-BL, TR<-BR.
    TRVMPGetVertexTextureData(kCropX, kCropY, kCropW, kCropH, kBufW, kBufH, rotation, flip, TRVFillModeStretch, view,
                              *frame, pos, uv);
    // The output bottom-left takes the table's top-left, and so on: indices 2, 3, 0, 1.
    const int from[4] = {2, 3, 0, 1};
    for (int i = 0; i < 4; ++i) {
        EXPECT_FLOAT_EQ(uv[2 * i], row.uv[2 * from[i]]);
        EXPECT_FLOAT_EQ(uv[2 * i + 1], row.uv[2 * from[i] + 1]);
    }

    // The GL display quad (no crop, fan order BL, BR, TR, TL) agrees with the table's full picture.
    auto displayFrame = frameOf(600, 300, TRVFillModeStretch, rotation, flip);
    float fan[16] = {};
    ASSERT_TRUE(TRVComputeVertexData(*displayFrame, view, fan));
    // With no crop, the edges become 0 or 1: L and T map to 0, R and B to 1. Exact float
    // comparison works because the four edge constants all differ.
    auto full = [](float edge) { return edge == L || edge == T ? 0.f : 1.f; };
    // The fan order bottom-left, bottom-right, top-right, top-left maps to table indices 0, 1, 3,
    // 2.
    const int tableIndexOfFan[4] = {0, 1, 3, 2};
    for (int i = 0; i < 4; ++i) {
        const int t = tableIndexOfFan[i];
        EXPECT_FLOAT_EQ(fan[4 * i + 2], full(row.uv[2 * t])) << "fan vertex " << i;
        EXPECT_FLOAT_EQ(fan[4 * i + 3], full(row.uv[2 * t + 1])) << "fan vertex " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(RotationsAndFlips, DisplayTable, ::testing::ValuesIn(kTable),
                         [](const auto& info) {
                             return "rot" + std::to_string(info.param.rotation) + "_flip" +
                                    std::to_string(info.param.flip);
                         });

TEST(VertexGeometry, FillModeScale) {
    struct Case {
        int frameW, frameH;
        CGRect view;
        TRVFillModeType fill;
        double x, y;
    };
    // For 640x360 in 375x667: fit keeps x at 1, and y = (375/640*360)/667 = 210.9/667 = 0.3162.
    // Fill keeps y at 1, and x = (667/360*640)/375 = 1185.8/375 = 3.1621. A 1280x720 view has the
    // frame's own aspect, so both modes give 1 whatever the origin.
    const Case cases[] = {
        {640, 360, CGRectMake(0, 0, 375, 667), TRVFillModeAspectFit, 1.0, 0.3162},
        {640, 360, CGRectMake(0, 0, 375, 667), TRVFillModeAspectFill, 3.1621, 1.0},
        {640, 360, CGRectMake(0, 0, 375, 667), TRVFillModeStretch, 1.0, 1.0},
        {640, 360, CGRectMake(10, 20, 1280, 720), TRVFillModeAspectFit, 1.0, 1.0},
        {640, 360, CGRectMake(10, 20, 1280, 720), TRVFillModeAspectFill, 1.0, 1.0},
        {640, 360, CGRectMake(0, 0, 0, 0), TRVFillModeAspectFit, 1.0, 1.0},
        // A view with one side 0 has no usable inset: the quad stays whole rather than NaN.
        {640, 360, CGRectMake(0, 0, 0, 100), TRVFillModeAspectFit, 1.0, 1.0},
        {640, 360, CGRectMake(0, 0, 0, 100), TRVFillModeAspectFill, 1.0, 1.0},
    };
    for (const Case& c : cases) {
        const TRVVertexScale s = TRVGetGlobalVertexData(*frameOf(c.frameW, c.frameH, c.fill), c.view);
        EXPECT_NEAR(s.x, c.x, 1e-4) << c.view.size.width << "x" << c.view.size.height << " fill " << c.fill;
        EXPECT_NEAR(s.y, c.y, 1e-4) << c.view.size.width << "x" << c.view.size.height << " fill " << c.fill;
        // Every case must give finite scales, including the empty view.
        EXPECT_TRUE(std::isfinite(s.x) && std::isfinite(s.y));
    }
}

TEST(VertexGeometry, CropEdgesOfAWidePicture) {
    auto frame = frameOf(960, 720);
    float pos[8], uv[8];
    // The crop is 960 wide at x 160 of 1280, so uL = 160/1280 = 0.125 and uR = 1120/1280 = 0.875.
    // It covers the full height, so the v edges are 0 and 1.
    TRVRenderGetVertexTextureData(160, 0, 960, 720, 1280, 720, TRVVideoRotation_0, TRVVideoFlipModeNone,
                                  TRVFillModeStretch, CGRectMake(0, 0, 960, 720), *frame, pos, uv);
    EXPECT_FLOAT_EQ(uv[0], 0.125f);  // BL u = uL
    EXPECT_FLOAT_EQ(uv[1], 1.0f);    // BL v = vB
    EXPECT_FLOAT_EQ(uv[6], 0.875f);  // TR u = uR
    EXPECT_FLOAT_EQ(uv[7], 0.0f);    // TR v = vT
    // The processing variant puts the top row first: BL is (uL, vT).
    TRVMPGetVertexTextureData(160, 0, 960, 720, 1280, 720, TRVVideoRotation_0, TRVVideoFlipModeNone,
                              TRVFillModeStretch, CGRectMake(0, 0, 960, 720), *frame, pos, uv);
    EXPECT_FLOAT_EQ(uv[0], 0.125f);
    EXPECT_FLOAT_EQ(uv[1], 0.0f);
    EXPECT_FLOAT_EQ(uv[6], 0.875f);
    EXPECT_FLOAT_EQ(uv[7], 1.0f);
}

TEST(VertexGeometry, UnknownRotationOrFlipLeavesTextureCoordinatesAlone) {
    auto frame = frameOf(640, 480, TRVFillModeAspectFit);
    const CGRect view = CGRectMake(0, 0, 640, 960);
    float interleaved[16];
    std::fill(std::begin(interleaved), std::end(interleaved), 9.f);
    TRVRenderVertexData(0, 0, 640, 480, 640, 480, static_cast<TRVVideoRotation>(45), TRVVideoFlipModeNone,
                        TRVFillModeStretch, view, *frame, interleaved);
    // For rotation 45 nothing at all is written, not even the positions.
    for (float f : interleaved) EXPECT_EQ(f, 9.f);

    float pos[8], uv[8];
    std::fill(std::begin(pos), std::end(pos), 9.f);
    std::fill(std::begin(uv), std::end(uv), 9.f);
    TRVMPGetVertexTextureData(0, 0, 640, 480, 640, 480, TRVVideoRotation_0, static_cast<TRVVideoFlipMode>(3),
                              TRVFillModeStretch, view, *frame, pos, uv);
    // Even with flip 3 the positions are still written. Fitting 640x480 into 640x960 halves the
    // height, so y starts at -0.5.
    EXPECT_FLOAT_EQ(pos[0], -1.f);
    EXPECT_FLOAT_EQ(pos[1], -0.5f);  // fit of 640x480 in 640x960
    for (float f : uv) EXPECT_EQ(f, 9.f);

    // The GL display quad treats rotation 45 as 0 and refuses an unknown flip.
    float fan45[16], fan0[16];
    ASSERT_TRUE(TRVComputeVertexData(*frameOf(64, 48, TRVFillModeStretch, static_cast<TRVVideoRotation>(45)),
                                     view, fan45));
    ASSERT_TRUE(TRVComputeVertexData(*frameOf(64, 48, TRVFillModeStretch), view, fan0));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(fan45[i], fan0[i]);
    // Flip 7 makes the display quad builder return false.
    EXPECT_FALSE(TRVComputeVertexData(
        *frameOf(64, 48, TRVFillModeStretch, TRVVideoRotation_0, static_cast<TRVVideoFlipMode>(7)), view, fan0));
}

TEST(VertexGeometry, ViewBoundsCompareExactly) {
    EXPECT_TRUE(TRVViewBoundsIsEqual(CGRectMake(1, 2, 3, 4), CGRectMake(1, 2, 3, 4)));
    // A difference of 0.0001 is enough to make the rects unequal.
    EXPECT_FALSE(TRVViewBoundsIsEqual(CGRectMake(1, 2, 3, 4), CGRectMake(1, 2, 3, 4.0001)));
    // NaN never compares equal, so a rect holding NaN is unequal even to an identical one.
    EXPECT_FALSE(TRVViewBoundsIsEqual(CGRectMake(NAN, 2, 3, 4), CGRectMake(NAN, 2, 3, 4)));
}

}  // namespace
