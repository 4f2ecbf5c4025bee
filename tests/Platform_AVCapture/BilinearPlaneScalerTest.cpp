// The capture's plane scaler gives libyuv's bilinear bytes: the camera middles the presets scale
// up, odd and narrow sizes whose last pixels are worked one by one, and the sizes libyuv takes
// other roads for.

#include "Platform/AVFoundation/BilinearPlaneScaler.h"

#include <gtest/gtest.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

namespace {

struct Case {
    int srcWidth, srcHeight, dstWidth, dstHeight;
    bool ownRoad;  // where AVX2 is present
};

}  // namespace

TEST(BilinearPlaneScaler, GivesLibyuvsBytes) {
    const Case cases[] = {
        {608, 1080, 1080, 1920, true},  // 1080p camera middle: luma
        {304, 540, 540, 960, true},     // and chroma
        {404, 720, 720, 1280, true},    // 720p
        {202, 360, 360, 640, true},
        {360, 480, 480, 640, true},     // 360p
        {180, 240, 240, 320, true},
        {37, 23, 101, 77, true},        // odd sides: a part group at the row's end
        {17, 9, 19, 11, true},          // narrow: the last windows would pass the row's end
        {2, 2, 9, 5, true},
        {300, 200, 600, 400, false},    // libyuv's 2x road
        {640, 480, 320, 240, false},    // downscale
        {100, 50, 150, 50, false},      // same height
    };
    std::mt19937 random(7);
    for (const Case& c : cases) {
        // The plane is cut from a wider noise picture: libyuv reads one sample past a row's end.
        const int stride = c.srcWidth + 48;
        std::vector<uint8_t> picture(static_cast<size_t>(stride) * (c.srcHeight + 1));
        for (auto& v : picture) v = static_cast<uint8_t>(random());
        const uint8_t* plane = picture.data() + 16;
        const int dstStride = c.dstWidth + 5;
        std::vector<uint8_t> expected(static_cast<size_t>(dstStride) * c.dstHeight, 0);
        std::vector<uint8_t> actual = expected;
        libyuv::ScalePlane(plane, stride, c.srcWidth, c.srcHeight, expected.data(), dstStride, c.dstWidth, c.dstHeight,
                           libyuv::kFilterBilinear);
        BilinearPlaneScaler scaler;
        // Twice: the second run reuses the tables of the first.
        for (int run = 0; run < 2; ++run) {
            std::fill(actual.begin(), actual.end(), 0);
            scaler.scale(plane, stride, c.srcWidth, c.srcHeight, actual.data(), dstStride, c.dstWidth, c.dstHeight);
            EXPECT_EQ(actual, expected) << c.srcWidth << "x" << c.srcHeight << " to " << c.dstWidth << "x" << c.dstHeight;
        }
        if (__builtin_cpu_supports("avx2")) {
            EXPECT_EQ(BilinearPlaneScaler::takesOwnRoad(c.srcWidth, c.srcHeight, c.dstWidth, c.dstHeight), c.ownRoad)
                << c.srcWidth << "x" << c.srcHeight;
        }
    }
}

TEST(BilinearPlaneScaler, FollowsAChangeOfSize) {
    // One scaler for the chroma planes: a new camera format gives new sizes.
    std::vector<uint8_t> source(700 * 600);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 31 + i / 700);
    BilinearPlaneScaler scaler;
    for (const auto& [sw, sh, dw, dh] : {std::array{304, 540, 540, 960}, std::array{202, 360, 360, 640},
                                         std::array{304, 540, 540, 960}}) {
        std::vector<uint8_t> expected(static_cast<size_t>(dw) * dh), actual(expected.size());
        libyuv::ScalePlane(source.data(), 700, sw, sh, expected.data(), dw, dw, dh, libyuv::kFilterBilinear);
        scaler.scale(source.data(), 700, sw, sh, actual.data(), dw, dw, dh);
        EXPECT_EQ(actual, expected) << sw << "x" << sh;
    }
}
