/*
 * Builds synthetic test pictures as colour functions of pixel position and moves them in and out
 * of pixel buffers. makeRGBBuffer and makeYUVBuffer sample a picture into a new buffer while its
 * base address is locked. rgbAt and yuvAt read single pixels back under a read-only lock. toRGBA
 * repeats rgbAt over every pixel to give tight RGBA rows for PNG dumps.
 */
#include "tests/support/video/VideoTestPictures.h"

#include <algorithm>
#include <cmath>

namespace trvtest {

RGB quadrantColor(int x, int y, int width, int height) {
    // The split is at width / 2, so for width 5 columns 0 and 1 are left and columns 2 to 4 are
    // right.
    const bool right = x >= width / 2;
    const bool bottom = y >= height / 2;
    if (!right && !bottom) return {255, 0, 0};
    if (right && !bottom) return {0, 255, 0};
    if (!right && bottom) return {0, 0, 255};
    return {255, 255, 255};
}

RGBPicture quadrants(int width, int height) {
    return [=](int x, int y) { return quadrantColor(x, y, width, height); };
}

YUV quadrantYUV(int x, int y, int width, int height) {
    const bool right = x >= width / 2;
    const bool bottom = y >= height / 2;
    if (!right && !bottom) return {40, 90, 200};
    if (right && !bottom) return {100, 160, 60};
    if (!right && bottom) return {160, 210, 120};
    return {220, 128, 128};
}

YUVPicture yuvQuadrants(int width, int height) {
    return [=](int x, int y) { return quadrantYUV(x, y, width, height); };
}

YUVPicture yuvRamp() {
    return [](int x, int y) {
        // Values wrap inside fixed bands: Y stays in 16 to 235, U in 30 to 219, V in 20 to 219;
        // for example x = 75 gives Y = 16 + 225 % 220 = 21.
        return YUV{static_cast<uint8_t>(16 + (x * 3) % 220), static_cast<uint8_t>(30 + (y * 5) % 190),
                   static_cast<uint8_t>(20 + ((x + y) * 7) % 200)};
    };
}

CVPixelBufferRef makeRGBBuffer(OSType format, int width, int height, const RGBPicture& picture,
                               size_t bytesPerRowAlignment) {
    CVPixelBufferAttributes attributes;
    attributes.bytesPerRowAlignment = bytesPerRowAlignment;
    CVPixelBufferRef buffer;
    // Returns nullptr when the buffer cannot be created, so callers must check before use.
    if (CVPixelBufferCreate(width, height, format, &attributes, &buffer) != kCVReturnSuccess) return nullptr;
    CVPixelBufferLockBaseAddress(buffer, 0);
    auto* base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
    const size_t stride = CVPixelBufferGetBytesPerRow(buffer);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const RGB c = picture(x, y);
            // Rows are indexed by the buffer's stride, which padding can make larger than width
            // times four.
            uint8_t* p = base + y * stride + x * 4;
            // ARGB puts opaque alpha first; every other format is written in B, G, R, A byte
            // order.
            if (format == kCVPixelFormatType_32ARGB) {
                p[0] = 255, p[1] = c.r, p[2] = c.g, p[3] = c.b;
            } else {
                p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = 255;
            }
        }
    }
    CVPixelBufferUnlockBaseAddress(buffer, 0);
    return buffer;
}

CVPixelBufferRef makeYUVBuffer(OSType format, int width, int height, const YUVPicture& picture,
                               size_t bytesPerRowAlignment) {
    CVPixelBufferAttributes attributes;
    attributes.bytesPerRowAlignment = bytesPerRowAlignment;
    CVPixelBufferRef buffer;
    if (CVPixelBufferCreate(width, height, format, &attributes, &buffer) != kCVReturnSuccess) return nullptr;
    CVPixelBufferLockBaseAddress(buffer, 0);
    auto* yPlane = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
    const size_t yStride = CVPixelBufferGetBytesPerRowOfPlane(buffer, 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) yPlane[y * yStride + x] = picture(x, y).y;
    // Chroma size rounds up, so width 5 gives three chroma columns, the last one sampling x = 4.
    const int cw = (width + 1) / 2;
    const int ch = (height + 1) / 2;
    // Any format other than the three-plane I420 one is written as interleaved U, V pairs in plane
    // 1.
    const bool nv12 = format != kCVPixelFormatType_420YpCbCr8Planar;
    for (int y = 0; y < ch; ++y) {
        for (int x = 0; x < cw; ++x) {
            // Chroma comes from the top-left pixel of each 2x2 block; 2 * x never exceeds width -
            // 1, so odd sizes still sample inside the picture.
            const YUV c = picture(2 * x, 2 * y);
            if (nv12) {
                auto* uv = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
                const size_t stride = CVPixelBufferGetBytesPerRowOfPlane(buffer, 1);
                uv[y * stride + 2 * x] = c.u;
                uv[y * stride + 2 * x + 1] = c.v;
            } else {
                static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1))
                    [y * CVPixelBufferGetBytesPerRowOfPlane(buffer, 1) + x] = c.u;
                static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 2))
                    [y * CVPixelBufferGetBytesPerRowOfPlane(buffer, 2) + x] = c.v;
            }
        }
    }
    CVPixelBufferUnlockBaseAddress(buffer, 0);
    return buffer;
}

RGB rgbOfYUV(YUV yuv) {
    // Y is used as is and U and V are centred at 0.5 (full range). For example, YUV 220, 128, 128
    // gives RGB 221, 219, 221, because 128 / 255 is slightly above 0.5.
    const double y = yuv.y / 255.0, u = yuv.u / 255.0 - 0.5, v = yuv.v / 255.0 - 0.5;
    // Clamping before scaling makes results outside 0 to 1 saturate at 0 or 255 instead of
    // wrapping in the byte cast.
    auto c = [](double x) { return static_cast<uint8_t>(std::lround(std::clamp(x, 0.0, 1.0) * 255.0)); };
    return RGB{c(y + 1.403 * v), c(y - 0.344 * u - 0.714 * v), c(y + 1.770 * u)};
}

RGB rgbAt(const CVPixelBufferRef& buffer, int x, int y) {
    // Planar buffers are read as YUV and converted, so the readback of NV12 or I420 carries
    // rgbOfYUV's rounding.
    if (CVPixelBufferIsPlanar(buffer)) return rgbOfYUV(yuvAt(buffer, x, y));
    CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
    const auto* p = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(buffer)) +
                    y * CVPixelBufferGetBytesPerRow(buffer) + x * 4;
    // ARGB skips the alpha byte at p[0]; any other packed format is read as B, G, R.
    RGB c = CVPixelBufferGetPixelFormatType(buffer) == kCVPixelFormatType_32ARGB ? RGB{p[1], p[2], p[3]}
                                                                                  : RGB{p[2], p[1], p[0]};
    CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
    return c;
}

YUV yuvAt(const CVPixelBufferRef& buffer, int x, int y) {
    CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
    YUV c;
    c.y = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0))
        [y * CVPixelBufferGetBytesPerRowOfPlane(buffer, 0) + x];
    // I420 reads U and V from separate planes at halved coordinates.
    if (CVPixelBufferGetPixelFormatType(buffer) == kCVPixelFormatType_420YpCbCr8Planar) {
        c.u = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1))
            [y / 2 * CVPixelBufferGetBytesPerRowOfPlane(buffer, 1) + x / 2];
        c.v = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 2))
            [y / 2 * CVPixelBufferGetBytesPerRowOfPlane(buffer, 2) + x / 2];
    } else {
        // NV12 keeps U, V pairs, so x = 5, y = 3 reads row 1 of plane 1 at bytes 4 and 5.
        const auto* uv = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1)) +
                         y / 2 * CVPixelBufferGetBytesPerRowOfPlane(buffer, 1) + (x / 2) * 2;
        c.u = uv[0];
        c.v = uv[1];
    }
    CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
    return c;
}

std::vector<uint8_t> toRGBA(const CVPixelBufferRef& buffer) {
    const bool planar = CVPixelBufferIsPlanar(buffer);
    // Planar buffers take their size from the luma plane, which is the full picture size.
    const int width = static_cast<int>(planar ? CVPixelBufferGetWidthOfPlane(buffer, 0) : CVPixelBufferGetWidth(buffer));
    const int height = static_cast<int>(planar ? CVPixelBufferGetHeightOfPlane(buffer, 0) : CVPixelBufferGetHeight(buffer));
    std::vector<uint8_t> out(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Each rgbAt call locks and unlocks the buffer, so this reads one pixel per lock.
            const RGB c = rgbAt(buffer, x, y);
            uint8_t* p = out.data() + (static_cast<size_t>(y) * width + x) * 4;
            p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 255;
        }
    return out;
}

}  // namespace trvtest
