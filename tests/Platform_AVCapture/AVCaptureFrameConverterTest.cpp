// The picture path of the capture stand-in: zoom is a centred crop, another shape keeps the
// picture's middle, turning follows the request, and the output keeps the requested format and
// its range.

#include "Platform/AVFoundation/AVCaptureFrameConverter.h"

#include <gtest/gtest.h>

#include <array>
#include <utility>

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

// A flat 64x48 picture of one colour, of the given format and range.
AVFrame* flatPicture(AVPixelFormat format, AVColorRange range, uint8_t y, uint8_t u, uint8_t v) {
    AVFrame* frame = av_frame_alloc();
    frame->width = 64;
    frame->height = 48;
    frame->format = format;
    frame->color_range = range;
    av_frame_get_buffer(frame, 0);
    const uint8_t values[3] = {y, u, v};
    for (int p = 0; p < 3; ++p) {
        const int rows = p == 0 ? 48 : 24, columns = p == 0 ? 64 : 32;
        for (int row = 0; row < rows; ++row)
            for (int x = 0; x < columns; ++x) frame->data[p][row * frame->linesize[p] + x] = values[p];
    }
    return frame;
}

// Luma, Cb and Cr at a point of a bi-planar picture.
std::array<int, 3> colourAt(const CVPixelBufferRef& buffer, size_t x, size_t y) {
    CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
    const auto* luma = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0)) +
                       y * CVPixelBufferGetBytesPerRowOfPlane(buffer, 0);
    const auto* chroma = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1)) +
                         y / 2 * CVPixelBufferGetBytesPerRowOfPlane(buffer, 1) + x / 2 * 2;
    const std::array<int, 3> colour{luma[x], chroma[0], chroma[1]};
    CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
    return colour;
}

// A scaled picture is delivered in the output's range whatever the camera's: extremes land on
// extremes, scaled up or down; a range left alone is left exact, and so is a picture at the
// camera's own size (turned or not), as it always was.
TEST(AVCaptureFrameConverter, DeliversTheOutputsRange) {
    constexpr OSType kFull = kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
    constexpr OSType kVideo = kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
    struct Case {
        AVPixelFormat format;
        AVColorRange range;
        std::array<int, 3> in;
        OSType delivered;
        int outWidth, outHeight, rotation;
        std::array<int, 3> out;
    };
    const Case cases[] = {
        // Video range to full: the camera's middle scaled up, scaled down, and turned.
        {AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, {16, 16, 240}, kFull, 48, 64, 0, {0, 0, 255}},
        {AV_PIX_FMT_YUV420P, AVCOL_RANGE_UNSPECIFIED, {235, 240, 16}, kFull, 24, 32, 0, {255, 255, 0}},
        {AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, {16, 16, 240}, kFull, 24, 32, 90, {0, 0, 255}},
        // At the camera's own size: the samples as they came.
        {AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, {16, 16, 240}, kFull, 0, 0, 90, {16, 16, 240}},
        // Full range (by its tag or its format) to video range.
        {AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG, {0, 0, 255}, kVideo, 48, 64, 0, {16, 16, 240}},
        {AV_PIX_FMT_YUVJ420P, AVCOL_RANGE_UNSPECIFIED, {255, 255, 0}, kVideo, 24, 32, 0, {235, 240, 16}},
        // Same range: untouched.
        {AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG, {3, 250, 7}, kFull, 48, 64, 0, {3, 250, 7}},
        {AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, {20, 230, 30}, kVideo, 0, 0, 0, {20, 230, 30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "in " << c.in[0] << "," << c.in[1] << "," << c.in[2] << " to "
                                          << c.outWidth << "x" << c.outHeight << " turned " << c.rotation);
        AVFrame* frame = flatPicture(c.format, c.range, static_cast<uint8_t>(c.in[0]), static_cast<uint8_t>(c.in[1]),
                                     static_cast<uint8_t>(c.in[2]));
        AVCaptureFrameConverter converter;
        AVCaptureFrameConverter::Request request{64, 48, c.delivered, 1.0, c.rotation, false, c.outWidth, c.outHeight};
        const auto buffer = converter.convert(frame, request);
        av_frame_free(&frame);
        ASSERT_TRUE(buffer);
        EXPECT_EQ(CVPixelBufferGetPixelFormatType(buffer), c.delivered);
        const size_t width = CVPixelBufferGetWidth(buffer), height = CVPixelBufferGetHeight(buffer);
        for (const auto& [x, y] : {std::pair<size_t, size_t>{0, 0}, {width / 2, height / 2}, {width - 1, height - 1}}) {
            const auto colour = colourAt(buffer, x, y);
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(colour[k], c.out[k], 1) << "component " << k << " at " << x << "," << y;
        }
    }
}

} // namespace
