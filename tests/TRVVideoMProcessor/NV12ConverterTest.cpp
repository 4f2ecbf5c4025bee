// The CPU conversion of undrawn BGRA pictures for the encoder: the read-back's colours, any size
// and row padding, and a bounded number of buffers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "Video/TRVVideoMProcessor/Base/TRVMPNV12Converter.h"
#include "tests/support/video/VideoTestPictures.h"

using trvtest::RGB;
using trvtest::YUV;

namespace {

// What the OpenGL ES read-back writes for the mean colour of a 2 x 2 block (full-range BT.601).
YUV readBackYUV(const std::vector<RGB>& block) {
    double r = 0, g = 0, b = 0;
    for (const RGB& c : block) {
        r += c.r / 255.0 / static_cast<double>(block.size());
        g += c.g / 255.0 / static_cast<double>(block.size());
        b += c.b / 255.0 / static_cast<double>(block.size());
    }
    auto byte = [](double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); };
    return YUV{byte(0.298785594 * r + 0.587109507 * g + 0.114104899 * b),
               byte(-0.168805420 * r - 0.331700287 * g + 0.500505707 * b + 0.5),
               byte(0.499796441 * r - 0.418467218 * g - 0.081329222 * b + 0.5)};
}

bool near(uint8_t a, uint8_t b, int tolerance) { return std::abs(int{a} - int{b}) <= tolerance; }

}  // namespace

TEST(TRVMPNV12Converter, GivesTheReadBacksColoursAtAnySizeAndRowPadding) {
    const std::vector<RGB> colours = {{0, 0, 0},     {255, 255, 255}, {255, 0, 0},    {0, 255, 0},
                                      {0, 0, 255},   {128, 128, 128}, {224, 172, 140}, {20, 200, 90}};
    struct Shape {
        int width, height;
        size_t alignment;
    };
    for (const Shape shape : {Shape{8, 6, 0}, Shape{7, 5, 64}, Shape{33, 3, 256}}) {
        // Two colours side by side in every 2 x 2 block: the chroma is of their mean.
        for (size_t i = 0; i < colours.size(); ++i) {
            const RGB left = colours[i], right = colours[(i + 3) % colours.size()];
            auto picture = trvtest::makeRGBBuffer(kCVPixelFormatType_32BGRA, shape.width, shape.height,
                                                  [&](int x, int) { return x % 2 == 0 ? left : right; }, shape.alignment);
            ASSERT_TRUE(picture);
            TRVMPNV12Converter converter;
            const CVPixelBufferRef out = converter.convert(picture);
            ASSERT_TRUE(out);
            EXPECT_EQ(CVPixelBufferGetPixelFormatType(out), kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
            ASSERT_EQ(CVPixelBufferGetWidthOfPlane(out, 0), static_cast<size_t>(shape.width));
            ASSERT_EQ(CVPixelBufferGetHeightOfPlane(out, 0), static_cast<size_t>(shape.height));
            const int lastEven = (shape.width - 1) & ~1;
            for (int y : {0, shape.height - 1}) {
                for (int x : {0, 1, lastEven}) {
                    const YUV got = trvtest::yuvAt(out, x, y);
                    const YUV luma = readBackYUV({x % 2 == 0 ? left : right});
                    // The last column of an odd width has no right neighbour in its block.
                    const bool alone = x == shape.width - 1;
                    const YUV chroma = readBackYUV(alone ? std::vector<RGB>{left} : std::vector<RGB>{left, right});
                    const auto where = ::testing::Message() << shape.width << "x" << shape.height << " colour " << i
                                                            << " at " << x << "," << y;
                    EXPECT_TRUE(near(got.y, luma.y, 1)) << where << ": Y " << int{got.y} << " vs " << int{luma.y};
                    EXPECT_TRUE(near(got.u, chroma.u, 1)) << where << ": U " << int{got.u} << " vs " << int{chroma.u};
                    EXPECT_TRUE(near(got.v, chroma.v, 1)) << where << ": V " << int{got.v} << " vs " << int{chroma.v};
                }
            }
        }
    }
}

TEST(TRVMPNV12Converter, GivesEveryPixelAndBlockOfANoisePicture) {
    // Noise puts a different colour at every pixel: a pixel or block out of place in the
    // sixteen-pixel steps shows. 37 columns: two whole steps, then an odd rest.
    constexpr int kWidth = 37, kHeight = 5;
    std::vector<RGB> noise(kWidth * kHeight);
    uint32_t seed = 12345;
    for (RGB& c : noise) {
        seed = seed * 1664525u + 1013904223u;
        c = RGB{static_cast<uint8_t>(seed >> 24), static_cast<uint8_t>(seed >> 16), static_cast<uint8_t>(seed >> 8)};
    }
    auto colour = [&](int x, int y) { return noise[static_cast<size_t>(y * kWidth + x)]; };
    auto picture = trvtest::makeRGBBuffer(kCVPixelFormatType_32BGRA, kWidth, kHeight, colour, 64);
    ASSERT_TRUE(picture);
    TRVMPNV12Converter converter;
    const CVPixelBufferRef out = converter.convert(picture);
    ASSERT_TRUE(out);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const YUV got = trvtest::yuvAt(out, x, y);
            const YUV luma = readBackYUV({colour(x, y)});
            std::vector<RGB> block;
            for (int by = y & ~1; by <= std::min((y & ~1) + 1, kHeight - 1); ++by) {
                for (int bx = x & ~1; bx <= std::min((x & ~1) + 1, kWidth - 1); ++bx) block.push_back(colour(bx, by));
            }
            // An odd size's edge repeats its row or column: the mean is that of the pixels there.
            const YUV chroma = readBackYUV(block);
            EXPECT_TRUE(near(got.y, luma.y, 1)) << x << "," << y << ": Y " << int{got.y} << " vs " << int{luma.y};
            EXPECT_TRUE(near(got.u, chroma.u, 1)) << x << "," << y << ": U " << int{got.u} << " vs " << int{chroma.u};
            EXPECT_TRUE(near(got.v, chroma.v, 1)) << x << "," << y << ": V " << int{got.v} << " vs " << int{chroma.v};
        }
    }
}

TEST(TRVMPNV12Converter, TakesOnlyBGRAAndNeverHandsOutAHeldBuffer) {
    TRVMPNV12Converter converter;
    auto argb = trvtest::makeRGBBuffer(kCVPixelFormatType_32ARGB, 8, 8, [](int, int) { return RGB{1, 2, 3}; });
    EXPECT_FALSE(converter.convert(argb));
    EXPECT_FALSE(converter.convert(nullptr));

    auto bgra = trvtest::makeRGBBuffer(kCVPixelFormatType_32BGRA, 8, 8, [](int, int) { return RGB{1, 2, 3}; });
    std::vector<CVPixelBufferRef> held;
    for (size_t i = 0; i < TRVMPNV12Converter::kMaximumPixelBuffers; ++i) {
        held.push_back(converter.convert(bgra));
        ASSERT_TRUE(held.back()) << i;
        for (size_t j = 0; j + 1 < held.size(); ++j) EXPECT_NE(held[j].get(), held.back().get());
    }
    // Every buffer is with a receiver: the frame is dropped rather than written over one.
    EXPECT_FALSE(converter.convert(bgra));
    held.pop_back();
    EXPECT_TRUE(converter.convert(bgra));
}
