// The picture path of the capture stand-in: zoom is a centred crop, another shape keeps the
// picture's middle, turning follows the request, and the output keeps the requested format and
// the range that format declares.

#include "Platform/AVFoundation/AVCaptureFrameConverter.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <sstream>
#include <string>
#include <tuple>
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

// A flat 64x48 picture of one colour, of the given format and range (planar 4:2:0, or packed
// 4:2:2 as a V4L2 camera's YUYV).
AVFrame* flatPicture(AVPixelFormat format, AVColorRange range, std::array<int, 3> yuv) {
    AVFrame* frame = av_frame_alloc();
    frame->width = 64;
    frame->height = 48;
    frame->format = format;
    frame->color_range = range;
    av_frame_get_buffer(frame, 0);
    const auto [y, u, v] = yuv;
    if (format == AV_PIX_FMT_YUYV422) {
        for (int row = 0; row < 48; ++row)
            for (int x = 0; x < 64; x += 2) {
                uint8_t* p = frame->data[0] + row * frame->linesize[0] + x * 2;
                p[0] = static_cast<uint8_t>(y), p[1] = static_cast<uint8_t>(u), p[2] = static_cast<uint8_t>(y),
                p[3] = static_cast<uint8_t>(v);
            }
        return frame;
    }
    for (int p = 0; p < 3; ++p) {
        const int rows = p == 0 ? 48 : 24, columns = p == 0 ? 64 : 32;
        for (int row = 0; row < rows; ++row)
            for (int x = 0; x < columns; ++x) frame->data[p][row * frame->linesize[p] + x] = static_cast<uint8_t>(yuv[p]);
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

// The first sample of a bi-planar picture more than one level from `want` (luma, Cb, Cr), or
// nothing when every sample is within it.
std::string firstSampleOff(const CVPixelBufferRef& buffer, const std::array<int, 3>& want) {
    CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
    std::ostringstream off;
    for (size_t plane = 0; plane < 2 && off.str().empty(); ++plane) {
        const auto* base = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, plane));
        const size_t stride = CVPixelBufferGetBytesPerRowOfPlane(buffer, plane);
        const size_t samples = CVPixelBufferGetWidthOfPlane(buffer, plane) * (plane + 1);
        for (size_t y = 0; y < CVPixelBufferGetHeightOfPlane(buffer, plane) && off.str().empty(); ++y) {
            for (size_t x = 0; x < samples; ++x) {
                const int expected = want[plane == 0 ? 0 : 1 + x % 2];
                if (std::abs(base[y * stride + x] - expected) > 1) {
                    off << "plane " << plane << " row " << y << " byte " << x << ": " << int{base[y * stride + x]}
                        << ", not " << expected;
                    break;
                }
            }
        }
    }
    CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
    return off.str();
}

// Every picture is delivered in the range its format declares, whatever the camera's: scaled or
// at the camera's own size, landscape or portrait (turned, or the middle of the picture), each
// camera format. The extremes of the camera's range land on the extremes of the delivered one,
// in every sample: the second picture lands in the first one's buffer, whose pixels the
// converter must all write (its pool does not zero fresh buffers).
TEST(AVCaptureFrameConverter, DeliversTheRangeItsFormatDeclares) {
    constexpr OSType kFull = kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
    constexpr OSType kVideo = kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
    // The darkest and brightest luma, with Cb and Cr at opposite ends of their range.
    const auto extremes = [](bool full) {
        return std::array<std::array<int, 3>, 2>{{{full ? 0 : 16, full ? 0 : 16, full ? 255 : 240},
                                                  {full ? 255 : 235, full ? 255 : 240, full ? 0 : 16}}};
    };
    struct Camera {
        const char* name;
        AVPixelFormat format;
        AVColorRange range;
        bool full;
    };
    const Camera cameras[] = {
        {"yuv420p video range (lavfi, V4L2)", AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, false},
        {"yuv420p untagged", AV_PIX_FMT_YUV420P, AVCOL_RANGE_UNSPECIFIED, false},
        {"yuv420p full range", AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG, true},
        {"yuvj420p", AV_PIX_FMT_YUVJ420P, AVCOL_RANGE_UNSPECIFIED, true},
        {"yuyv422 video range (V4L2)", AV_PIX_FMT_YUYV422, AVCOL_RANGE_MPEG, false},
    };
    struct Shape {
        const char* name;
        int outWidth, outHeight, rotation;
        bool mirrored;
    };
    const Shape shapes[] = {
        {"own size, landscape", 0, 0, 0, false},
        {"own size, turned to portrait", 0, 0, 90, false},
        {"own size, mirrored", 0, 0, 0, true},
        {"scaled down, landscape", 32, 24, 0, false},
        {"portrait middle, scaled up", 48, 64, 0, false},
        {"scaled down, turned to portrait", 24, 32, 90, false},
    };
    for (const Camera& camera : cameras) {
        for (const Shape& shape : shapes) {
            for (const OSType delivered : {kFull, kVideo}) {
                AVCaptureFrameConverter converter;
                for (size_t e = 0; e < 2; ++e) {
                    const auto in = extremes(camera.full)[e];
                    SCOPED_TRACE(::testing::Message() << camera.name << ", " << shape.name << ", to "
                                                      << (delivered == kFull ? "full" : "video") << " range, in "
                                                      << in[0] << "," << in[1] << "," << in[2]);
                    AVFrame* frame = flatPicture(camera.format, camera.range, in);
                    const AVCaptureFrameConverter::Request request{
                        64, 48, delivered, 1.0, shape.rotation, shape.mirrored, shape.outWidth, shape.outHeight};
                    const auto buffer = converter.convert(frame, request);
                    av_frame_free(&frame);
                    ASSERT_TRUE(buffer);
                    EXPECT_EQ(CVPixelBufferGetPixelFormatType(buffer), delivered);
                    EXPECT_EQ(firstSampleOff(buffer, extremes(delivered == kFull)[e]), "");
                }
            }
        }
    }
}

// A camera picture already in the delivered range keeps its samples exactly.
TEST(AVCaptureFrameConverter, ARangeLeftAloneKeepsItsSamples) {
    const std::array<int, 3> odd{3, 250, 7};
    for (const auto& [range, delivered, outWidth] :
         {std::tuple{AVCOL_RANGE_JPEG, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 48},
          std::tuple{AVCOL_RANGE_JPEG, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 0},
          std::tuple{AVCOL_RANGE_MPEG, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 0}}) {
        AVFrame* frame = flatPicture(AV_PIX_FMT_YUV420P, range, odd);
        AVCaptureFrameConverter converter;
        const auto buffer =
            converter.convert(frame, {64, 48, delivered, 1.0, 0, false, outWidth, outWidth ? 64 : 0});
        av_frame_free(&frame);
        ASSERT_TRUE(buffer);
        EXPECT_EQ(colourAt(buffer, 5, 5), odd) << "delivered " << CVPixelBufferGetWidth(buffer) << " wide";
    }
}

// BGRA is full range: a camera picture is read in its own range, by its tag or its format.
TEST(AVCaptureFrameConverter, BGRAReadsTheCamerasRange) {
    const std::tuple<AVPixelFormat, AVColorRange, int> cases[] = {
        {AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, 51},  // (60 - 16) x 255 / 219
        {AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG, 60},
        {AV_PIX_FMT_YUVJ420P, AVCOL_RANGE_UNSPECIFIED, 60},
    };
    for (const auto& [format, range, grey] : cases) {
        AVFrame* frame = flatPicture(format, range, {60, 128, 128});
        AVCaptureFrameConverter converter;
        const auto buffer = converter.convert(frame, {64, 48, kCVPixelFormatType_32BGRA, 1.0, 0, false, 0, 0});
        av_frame_free(&frame);
        ASSERT_TRUE(buffer);
        CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
        const auto* pixel = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(buffer)) +
                            20 * CVPixelBufferGetBytesPerRow(buffer) + 20 * 4;
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(pixel[k], grey, 1) << "range " << range << " channel " << k;
        CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
    }
}

} // namespace
