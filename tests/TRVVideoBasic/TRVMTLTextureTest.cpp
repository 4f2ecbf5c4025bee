// A Metal texture's read-back as I420: the picture top row first in BT.601 studio range, the
// adapted size taken from the texture's top-left corner, the read-back buffer made once and
// refilled, and a texture smaller than the adapted size refused with its log line.

#include "Video/TRVVideoBasic/Common/TRVMTLTexture.h"

#include <gtest/gtest.h>

#include <vector>

#include "Video/TRVVideoBasic/Common/TRVI420Buffer.h"
#include "tests/support/video/VideoTestPictures.h"

namespace {

// Builds the quadrant picture in a BGRA pixel buffer, then copies it into a new BGRA8Unorm texture
// without mipmaps. The copy uses the buffer's own bytes per row, since its rows may be padded.
std::shared_ptr<MTLTexture> bgraTexture(int w, int h, const trvtest::RGBPicture& picture) {
    auto pixels = trvtest::makeRGBBuffer(kCVPixelFormatType_32BGRA, w, h, picture);
    auto texture = MTLTexture::make(MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(
        MTLPixelFormatBGRA8Unorm, static_cast<size_t>(w), static_cast<size_t>(h), false));
    CVPixelBufferLockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
    texture->replaceRegion(MTLRegionMake2D(0, 0, static_cast<size_t>(w), static_cast<size_t>(h)), 0,
                           CVPixelBufferGetBaseAddress(pixels), CVPixelBufferGetBytesPerRow(pixels));
    CVPixelBufferUnlockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
    return texture;
}

struct Sample {
    int y, u, v;
};

// Chroma is 2x2 subsampled, so the chroma indices are halved and taken through each plane's
// stride.
Sample sampleAt(const TRVI420Buffer& i420, int x, int y) {
    return Sample{i420.dataY()[y * i420.strideY() + x], i420.dataU()[(y / 2) * i420.strideU() + x / 2],
                  i420.dataV()[(y / 2) * i420.strideV() + x / 2]};
}

void expectSample(const TRVI420Buffer& i420, int x, int y, Sample want, const char* what) {
    const Sample got = sampleAt(i420, x, y);
    // Each channel may differ by up to 2 from the expected value.
    EXPECT_NEAR(got.y, want.y, 2) << what << " Y at " << x << "," << y;
    EXPECT_NEAR(got.u, want.u, 2) << what << " U at " << x << "," << y;
    EXPECT_NEAR(got.v, want.v, 2) << what << " V at " << x << "," << y;
}

// BT.601 studio range of the quadrants' colours.
constexpr Sample kRed{81, 90, 240}, kGreen{145, 54, 34}, kBlue{41, 240, 110}, kWhite{235, 128, 128};

TEST(TRVMTLTexture, ReadsBackAsI420TopRowFirst) {
    constexpr int W = 16, H = 8;
    TRVMTLTexture buffer(bgraTexture(W, H, trvtest::quadrants(W, H)));
    EXPECT_EQ(buffer.width(), W);
    EXPECT_EQ(buffer.height(), H);
    auto i420 = buffer.toI420();
    ASSERT_EQ(i420->width(), W);
    ASSERT_EQ(i420->height(), H);
    expectSample(*i420, 1, 1, kRed, "top-left");
    expectSample(*i420, W - 2, 1, kGreen, "top-right");
    expectSample(*i420, 1, H - 2, kBlue, "bottom-left");
    expectSample(*i420, W - 2, H - 2, kWhite, "bottom-right");
    const auto readBack = buffer.pixelBuffer();
    // The read-back goes through a BGRA pixel buffer that the texture object keeps.
    ASSERT_TRUE(readBack);
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(readBack), kCVPixelFormatType_32BGRA);

    // The same read-back buffer serves the next call, which sees the texture's new picture.
    const std::vector<uint8_t> white(W * H * 4, 255);
    // Paints the texture white directly, behind the texture object.
    buffer.mtlTexture()->replaceRegion(MTLRegionMake2D(0, 0, W, H), 0, white.data(), W * 4);
    i420 = buffer.toI420();
    // The same buffer object is reused, yet its content is refreshed, so each toI420 reads the
    // texture again.
    EXPECT_EQ(buffer.pixelBuffer(), readBack);
    expectSample(*i420, 1, 1, kWhite, "repainted");
}

TEST(TRVMTLTexture, AnAdaptedSizeWithinTheTextureReadsItsTopLeftCorner) {
    constexpr int W = 16, H = 8;
    // The output is half the texture in each direction. All four output corners are red, so only
    // the texture's top-left quarter is read, with no scaling.
    TRVMTLTexture buffer(bgraTexture(W, H, trvtest::quadrants(W, H)), W / 2, H / 2, W, H, 0, 0);
    auto i420 = buffer.toI420();
    ASSERT_EQ(i420->width(), W / 2);
    ASSERT_EQ(i420->height(), H / 2);
    for (auto [x, y] : {std::pair{0, 0}, {W / 2 - 1, 0}, {0, H / 2 - 1}, {W / 2 - 1, H / 2 - 1}})
        expectSample(*i420, x, y, kRed, "corner");
}

TEST(TRVMTLTexture, ATextureSmallerThanTheAdaptedSizeIsNotReadAndLogged) {
    // stderr is captured before construction, so a log from either the constructor or toI420 is
    // caught.
    testing::internal::CaptureStderr();
    TRVMTLTexture buffer(bgraTexture(8, 4, trvtest::quadrants(8, 4)), 16, 8, 16, 8, 0, 0);
    auto i420 = buffer.toI420();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Texture size not equal to screenPixelBuffer"), std::string::npos) << log;
    ASSERT_TRUE(i420);
    // Even when the texture is refused, toI420 returns a buffer of the adapted 16x8 size.
    EXPECT_EQ(i420->width(), 16);
    EXPECT_EQ(i420->height(), 8);
}

}  // namespace
