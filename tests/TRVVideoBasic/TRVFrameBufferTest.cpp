/*
 * Checks the CPU-side frame buffers: how an I420 block lays out its planes, how a render frame's
 * copy shares its buffer, and how TRVPixelBuffer turns NV12 and 32-bit RGB sources into I420 with
 * crop and scale. It also covers writing into another pixel buffer with or without scratch memory,
 * what bad crop geometry gives, and when the NV12 scaler gives up its scratch. Pictures come from
 * the trvtest helpers (ramps and four-colour quadrants). Each expected value is read from the same
 * source picture through yuvAt, rgbAt or quadrantYUV, so every check compares converted output
 * with the source pixel it came from.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "Video/TRVVideoBasic/Common/TRVI420Buffer.h"
#include "Video/TRVVideoBasic/Common/TRVMutableI420Buffer.h"
#include "Video/TRVVideoBasic/Common/TRVPixelBuffer.h"
#include "Video/TRVVideoBasic/Common/TRVVideoRenderFrame.h"
#include "Video/TRVVideoBasic/Vendors/TRVNV12Scaler.h"
#include "tests/support/video/VideoTestPictures.h"

using namespace trvtest;

namespace {

// Chroma is subsampled 2x2, so the chroma row and column are the halved luma ones, each offset
// through that plane's own stride. For example, pixel (5, 3) reads U and V at row 1, column 2.
YUV i420At(const TRVI420Buffer& b, int x, int y) {
    return YUV{b.dataY()[y * b.strideY() + x], b.dataU()[y / 2 * b.strideU() + x / 2],
               b.dataV()[y / 2 * b.strideV() + x / 2]};
}

TEST(TRVI420Buffer, LayoutAndSharing) {
    // Luma is 640*480 = 307200 bytes, and each 320x240 chroma plane is 76800, giving 460800 in
    // all. The checks below show U starts right after Y and V right after U in one block, and that
    // the mutable V pointer is the same as the read-only one.
    auto even = std::make_shared<TRVMutableI420Buffer>(640, 480);
    EXPECT_EQ(even->chromaWidth(), 320);
    EXPECT_EQ(even->i420DataLength(), 460800);
    EXPECT_EQ(even->dataU(), even->dataY() + 640 * 480);
    EXPECT_EQ(even->dataV(), even->dataU() + 640 * 480 / 4);
    EXPECT_EQ(even->mutableDataV(), even->dataV());
    // An I420 buffer's toI420 hands back the very same object, not a converted copy.
    EXPECT_EQ(even->toI420().get(), even.get());

    // Odd sizes round the chroma planes up so every conversion stays inside the block.
    TRVI420Buffer odd(7, 5);
    // For 7x5, chroma is (7+1)/2 = 4 wide and (5+1)/2 = 3 high, so the length is 35 + 2*12 = 59
    // bytes.
    EXPECT_EQ(odd.chromaWidth(), 4);
    EXPECT_EQ(odd.chromaHeight(), 3);
    EXPECT_EQ(odd.strideU(), 4);
    EXPECT_EQ(odd.i420DataLength(), 7 * 5 + 2 * 4 * 3);

    auto frame = std::make_shared<TRVVideoRenderFrame>(even, TRVVideoRotation_90, TRVVideoFlipModeHorizontal,
                                                       TRVFillModeAspectFill, 42);
    // The copy keeps rotation, flip, fill mode, timestamp and width, and points at the same buffer
    // object rather than a duplicate.
    auto copy = frame->newI420VideoFrame();
    EXPECT_EQ(copy->buffer().get(), even.get());
    EXPECT_EQ(copy->rotation(), TRVVideoRotation_90);
    EXPECT_EQ(copy->flipMode(), TRVVideoFlipModeHorizontal);
    EXPECT_EQ(copy->fillMode(), TRVFillModeAspectFill);
    EXPECT_EQ(copy->timeStampNs(), 42);
    EXPECT_EQ(copy->width(), 640);

    auto storage = std::make_shared<TRVVideoI420Buffer>(4, 4);
    // After freeData the storage reports zero width, a null data pointer and zero length.
    storage->freeData();
    EXPECT_EQ(storage->width(), 0);
    EXPECT_EQ(storage->data(), nullptr);
    EXPECT_EQ(storage->i420DataLength(), 0);
}

TEST(TRVPixelBuffer, WholeBufferAndEvenCropOrigin) {
    auto nv12 = makeYUVBuffer(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 64, 32, yuvRamp());
    // Built with no geometry, the pixel buffer covers the whole source and needs no cropping, so
    // every I420 pixel must equal its source pixel.
    TRVPixelBuffer whole(nv12);
    EXPECT_FALSE(whole.requiresCropping());
    auto i420 = whole.toI420();
    ASSERT_EQ(i420->width(), 64);
    ASSERT_EQ(i420->height(), 32);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x) ASSERT_EQ(i420At(*i420, x, y), yuvAt(nv12, x, y)) << x << "," << y;

    // The arguments read as output width and height, crop width and height, then crop origin, as
    // the checks here and below bear out. The odd origin (5, 3) is rounded down to the even (4,
    // 2), so the crop starts on a 2x2 chroma boundary.
    TRVPixelBuffer odd(nv12, 16, 16, 16, 16, 5, 3);
    EXPECT_EQ(odd.cropX(), 4);
    EXPECT_EQ(odd.cropY(), 2);
    EXPECT_TRUE(odd.requiresCropping());
    EXPECT_EQ(TRVPixelBuffer::supportedPixelFormats().size(), 4u);
}

TEST(TRVPixelBuffer, NV12CropIsExactAndScaledCropKeepsQuadrants) {
    // Padded rows (alignment 64) and an odd width.
    auto nv12 = makeYUVBuffer(kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 81, 40, yuvRamp());
    // The crop is 30x20 from origin (10, 6) with no scaling, so output (x, y) must equal source
    // (x+10, y+6) exactly. Because the rows are padded, this also shows the conversion steps
    // through the source stride and not the width.
    TRVPixelBuffer cropped(nv12, 30, 20, 30, 20, 10, 6);
    auto i420 = cropped.toI420();
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 30; ++x) ASSERT_EQ(i420At(*i420, x, y), yuvAt(nv12, x + 10, y + 6)) << x << "," << y;

    auto quads = makeYUVBuffer(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 64, 64, yuvQuadrants(64, 64));
    // The whole 64x64 picture is shrunk to 16x16. Output pixels 2 and 13 cover source pixels 8..11
    // and 52..55, well inside their quadrants and away from the seam at output 8, where scaling
    // can mix neighbouring colours.
    TRVPixelBuffer scaled(quads, 16, 16, 64, 64, 0, 0);
    auto small = scaled.toI420();
    ASSERT_EQ(small->width(), 16);
    EXPECT_EQ(i420At(*small, 2, 2), quadrantYUV(0, 0, 64, 64));
    EXPECT_EQ(i420At(*small, 13, 2), quadrantYUV(63, 0, 64, 64));
    EXPECT_EQ(i420At(*small, 2, 13), quadrantYUV(0, 63, 64, 64));
    EXPECT_EQ(i420At(*small, 13, 13), quadrantYUV(63, 63, 64, 64));
}

TEST(TRVPixelBuffer, ARGBIsSampledAsARGB) {
    // The same picture in both 32-bit orders gives the same I420, cropped and scaled or not.
    auto bgra = makeRGBBuffer(kCVPixelFormatType_32BGRA, 64, 48, quadrants(64, 48));
    auto argb = makeRGBBuffer(kCVPixelFormatType_32ARGB, 64, 48, quadrants(64, 48));
    // There are two geometries: the whole 64x48 unscaled, and the bottom-right 32x24 quarter at
    // (32, 24) shrunk to 16x12. Byte-identical I420 shows both channel orders are read correctly.
    for (auto geometry : {std::array<int64_t, 6>{64, 48, 64, 48, 0, 0}, std::array<int64_t, 6>{16, 12, 32, 24, 32, 24}}) {
        auto a = TRVPixelBuffer(bgra, geometry[0], geometry[1], geometry[2], geometry[3], geometry[4], geometry[5]).toI420();
        auto b = TRVPixelBuffer(argb, geometry[0], geometry[1], geometry[2], geometry[3], geometry[4], geometry[5]).toI420();
        ASSERT_EQ(a->i420DataLength(), b->i420DataLength());
        EXPECT_EQ(0, std::memcmp(a->data(), b->data(), static_cast<size_t>(a->i420DataLength())));
    }
    // Red stays red: BT.601 Y of pure red is 81.
    auto red = TRVPixelBuffer(argb).toI420();
    EXPECT_NEAR(red->dataY()[0], 81, 2);
    // Red's V lies far above the neutral 128.
    EXPECT_GT(red->dataV()[0], 200);
}

TEST(TRVPixelBuffer, CropAndScaleIntoAnotherBuffer) {
    auto bgra = makeRGBBuffer(kCVPixelFormatType_32BGRA, 40, 40, quadrants(40, 40));
    // Bottom-right quadrant onto a whole 10 x 10 buffer: all white.
    TRVPixelBuffer source(bgra, 10, 10, 20, 20, 20, 20);
    CVPixelBufferRef out;
    ASSERT_EQ(CVPixelBufferCreate(10, 10, kCVPixelFormatType_32BGRA, nullptr, &out), kCVReturnSuccess);
    // A BGRA source scales into a BGRA destination with no scratch and reports success.
    EXPECT_TRUE(source.cropAndScaleTo(out, nullptr));
    EXPECT_EQ(rgbAt(out, 0, 0), (RGB{255, 255, 255}));
    EXPECT_EQ(rgbAt(out, 9, 9), (RGB{255, 255, 255}));

    // NV12 with scaling needs scratch: without it the destination stays untouched.
    auto nv12 = makeYUVBuffer(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 1280, 720, yuvQuadrants(1280, 720));
    // A 640x360 crop at (640, 360) is the bottom-right quarter of the 1280x720 picture, halved to
    // 320x180.
    TRVPixelBuffer crop(nv12, 320, 180, 640, 360, 640, 360);
    EXPECT_EQ(crop.bufferSizeForCroppingAndScalingToWidth(320, 180), 144000u);
    // A BGRA source needs no scratch, so it asks for zero bytes.
    EXPECT_EQ(TRVPixelBuffer(bgra).bufferSizeForCroppingAndScalingToWidth(320, 180), 0u);
    CVPixelBufferRef small;
    ASSERT_EQ(CVPixelBufferCreate(320, 180, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr, &small),
              kCVReturnSuccess);
    // The return value is ignored; the point is that without scratch the NV12 scaled write leaves
    // the destination as it was.
    crop.cropAndScaleTo(small, nullptr);
    EXPECT_EQ(yuvAt(small, 10, 10), (YUV{0, 0, 0}));  // fresh buffers are zeroed
    std::vector<uint8_t> scratch(crop.bufferSizeForCroppingAndScalingToWidth(320, 180));
    crop.cropAndScaleTo(small, scratch.data());
    // With scratch, every output pixel comes from the single bottom-right quadrant, so the
    // interior and the far corner both match source (1279, 719).
    EXPECT_EQ(yuvAt(small, 10, 10), quadrantYUV(1279, 719, 1280, 720));
    EXPECT_EQ(yuvAt(small, 319, 179), quadrantYUV(1279, 719, 1280, 720));
}

TEST(TRVPixelBuffer, CropOutsideTheBufferIsRefused) {
    auto nv12 = makeYUVBuffer(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 64, 64, yuvRamp());
    // Each row is output width and height, crop width and height, and crop x and y, and each
    // breaks one rule of valid geometry.
    const std::array<int64_t, 6> bad[] = {
        {32, 32, 64, 64, 2, 0},   // runs past the right edge
        {32, 32, 32, 32, 0, 40},  // runs past the bottom
        {32, 32, 0, 32, 0, 0},    // empty crop
        {32, 32, 16, 16, -4, 0},  // negative origin
        {0, 32, 16, 16, 0, 0},    // empty output
    };
    for (const auto& g : bad) {
        TRVPixelBuffer buffer(nv12, g[0], g[1], g[2], g[3], g[4], g[5]);
        EXPECT_FALSE(buffer.hasValidGeometry());
        auto i420 = buffer.toI420();  // no read outside the planes (the sanitizer watches)
        // The empty-output case gives width 0, so no plane is read. Every other case gives a black
        // picture: Y 0 with neutral chroma 128.
        if (i420->width() > 0) {
            EXPECT_EQ(i420->dataY()[0], 0);
            EXPECT_EQ(i420->dataU()[0], 128);
        }
        std::vector<uint8_t> scratch(1 << 16);
        CVPixelBufferRef out;
        ASSERT_EQ(CVPixelBufferCreate(16, 16, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr, &out),
                  kCVReturnSuccess);
        // Writing into a valid 16x16 destination with ample scratch must also stay inside the
        // source planes; the result is not checked.
        buffer.cropAndScaleTo(out, scratch.data());
    }
}

TEST(NV12ToI420Scaler, ScratchIsReleasedAtEqualSizes) {
    auto nv12 = makeYUVBuffer(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 64, 64, yuvRamp());
    // The plane pointers below are only valid while the base address is locked, so the lock spans
    // both runs.
    CVPixelBufferLockBaseAddress(nv12, kCVPixelBufferLock_ReadOnly);
    TRVI420Buffer out(32, 32);
    trv::NV12ToI420Scaler scaler;
    // Each run scales the top-left srcSize square of the 64x64 NV12 source, read through its real
    // row stride, into the 32x32 I420 output.
    auto run = [&](int srcSize) {
        scaler.NV12ToI420Scale(static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(nv12, 0)),
                               static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(nv12, 0)),
                               static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(nv12, 1)),
                               static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(nv12, 1)), srcSize, srcSize,
                               out.dataY(), 32, out.dataU(), 16, out.dataV(), 16, 32, 32);
    };
    run(64);
    // A 64-to-32 scale keeps 2*32*32 = 2048 bytes of scratch.
    EXPECT_EQ(scaler.scratchCapacity(), 2u * 32 * 32);
    run(32);
    // A run at equal sizes needs no scratch, and the scaler releases what it held instead of
    // keeping it.
    EXPECT_EQ(scaler.scratchCapacity(), 0u);
    CVPixelBufferUnlockBaseAddress(nv12, kCVPixelBufferLock_ReadOnly);
}

}  // namespace
