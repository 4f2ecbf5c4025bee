// The picture path of the capture stand-in: zoom is a centred crop, another shape keeps the
// picture's middle, turning follows the request, and the output keeps the requested format.

#include "Platform/AVFoundation/AVCaptureFrameConverter.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

namespace {

// A 64x48 grey picture (yuv420p) whose luma is its column number times 4: the columns a picture
// shows tell where it was cut from.
struct Ramp {
    Ramp() {
        frame->width = 64;
        frame->height = 48;
        frame->format = AV_PIX_FMT_YUV420P;
        frame->color_range = AVCOL_RANGE_JPEG;
        av_frame_get_buffer(frame, 0);
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 64; ++x) frame->data[0][y * frame->linesize[0] + x] = static_cast<uint8_t>(x * 4);
        for (int p = 1; p < 3; ++p)
            for (int y = 0; y < 24; ++y)
                for (int x = 0; x < 32; ++x) frame->data[p][y * frame->linesize[p] + x] = 128;
    }
    ~Ramp() { av_frame_free(&frame); }
    AVFrame* frame = av_frame_alloc();
};

int lumaAt(const CVPixelBufferRef& buffer, size_t x, size_t y) {
    CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
    const auto* row = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0)) +
                      y * CVPixelBufferGetBytesPerRowOfPlane(buffer, 0);
    const int value = row[x];
    CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
    return value;
}

TEST(AVCaptureFrameConverter, ZoomIsACentredCropOfThePicture) {
    Ramp ramp;
    AVCaptureFrameConverter converter;
    AVCaptureFrameConverter::Request request{64, 48, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 1.0, 0, false};
    auto plain = converter.convert(ramp.frame, request);
    ASSERT_TRUE(plain);
    EXPECT_NEAR(lumaAt(plain, 0, 24), 0, 4);
    EXPECT_NEAR(lumaAt(plain, 63, 24), 252, 6);
    request.zoomFactor = 2.0;
    auto zoomed = converter.convert(ramp.frame, request);
    ASSERT_TRUE(zoomed);
    EXPECT_EQ(CVPixelBufferGetWidth(zoomed), 64u);
    // The middle half of the columns (16 to 47) now spans the picture.
    EXPECT_NEAR(lumaAt(zoomed, 0, 24), 64, 6);
    EXPECT_NEAR(lumaAt(zoomed, 63, 24), 188, 6);
}

TEST(AVCaptureFrameConverter, TurnsAndMirrorsAsTheConnectionAsks) {
    Ramp ramp;
    AVCaptureFrameConverter converter;
    AVCaptureFrameConverter::Request request{64, 48, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 1.0, 90, false};
    auto turned = converter.convert(ramp.frame, request);
    ASSERT_TRUE(turned);
    EXPECT_EQ(CVPixelBufferGetWidth(turned), 48u);
    EXPECT_EQ(CVPixelBufferGetHeight(turned), 64u);
    // Turned clockwise: the picture's left column becomes the top row.
    EXPECT_NEAR(lumaAt(turned, 10, 0), 0, 4);
    EXPECT_NEAR(lumaAt(turned, 10, 63), 252, 6);
    request.rotation = 0;
    request.mirrored = true;
    auto mirrored = converter.convert(ramp.frame, request);
    ASSERT_TRUE(mirrored);
    EXPECT_NEAR(lumaAt(mirrored, 0, 10), 252, 6);
    request.pixelFormat = kCVPixelFormatType_32BGRA;
    request.rotation = 180;
    auto bgra = converter.convert(ramp.frame, request);
    ASSERT_TRUE(bgra);
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(bgra), kCVPixelFormatType_32BGRA);
    request.pixelFormat = 0x31323334;
    EXPECT_FALSE(converter.convert(ramp.frame, request));
}

TEST(AVCaptureFrameConverter, AnotherShapeKeepsThePicturesMiddleUpright) {
    Ramp ramp;
    AVCaptureFrameConverter converter;
    // Portrait from the 4:3 ramp: the middle 36 columns (14 to 49), not turned.
    AVCaptureFrameConverter::Request request{64, 48, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 1.0, 0, false, 48, 64};
    auto portrait = converter.convert(ramp.frame, request);
    ASSERT_TRUE(portrait);
    EXPECT_EQ(CVPixelBufferGetWidth(portrait), 48u);
    EXPECT_EQ(CVPixelBufferGetHeight(portrait), 64u);
    EXPECT_NEAR(lumaAt(portrait, 0, 2), 56, 6);
    EXPECT_NEAR(lumaAt(portrait, 47, 2), 196, 6);
    EXPECT_NEAR(lumaAt(portrait, 0, 61), 56, 6);
    // Zoom crops within that middle.
    request.zoomFactor = 2.0;
    auto zoomed = converter.convert(ramp.frame, request);
    ASSERT_TRUE(zoomed);
    EXPECT_NEAR(lumaAt(zoomed, 0, 32), 90, 6);
    EXPECT_NEAR(lumaAt(zoomed, 47, 32), 158, 6);
}

} // namespace
