/*
 * Fills a newly created CoreVideo pixel buffer with a pattern that changes with a frame index, and
 * wraps it in a ready CoreMedia sample buffer with millisecond timing. MakeTestSampleBuffer chains
 * the two steps and yields nullptr when either fails. Packed 32-bit formats get four bytes per
 * pixel derived from one luma function. Planar formats get that luma in plane 0 and a block
 * pattern in every further plane.
 */
#include "tests/support/h264/TestPictures.h"

#include <cstring>

namespace trv::test {

CVPixelBufferRef MakeTestPixelBuffer(OSType format, int width, int height, int index) {
    CVPixelBufferRef buffer;
    if (CVPixelBufferCreate(static_cast<size_t>(width), static_cast<size_t>(height), format, nullptr, &buffer) !=
        kCVReturnSuccess)
        return nullptr;
    CVPixelBufferLockBaseAddress(buffer, 0);
    // The bar's left edge moves 8 pixels per index and wraps at the width: width 320 and index 45
    // give 360 % 320 = 40, so columns 40 to 55 are bright. A zero width is treated as 1 so the
    // modulo never divides by zero.
    const int bar = (index * 8) % (width > 0 ? width : 1);
    auto luma = [&](int x, int y) {
        // Bar pixels are 235, above the gradient's range of 16 to 215, and the gradient itself
        // also shifts with index.
        if (x >= bar && x < bar + 16) return static_cast<uint8_t>(235);
        return static_cast<uint8_t>(16 + ((x + y + index) % 200));
    };
    if (format == kCVPixelFormatType_32BGRA || format == kCVPixelFormatType_32ARGB) {
        auto* base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
        const size_t bpr = CVPixelBufferGetBytesPerRow(buffer);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                uint8_t* p = base + y * bpr + x * 4;
                const uint8_t l = luma(x, y);
                p[0] = l;
                p[1] = static_cast<uint8_t>(l / 2 + (y % 64));
                p[2] = static_cast<uint8_t>(255 - l);
                p[3] = 255;
            }
        }
    } else {
        const size_t planes = CVPixelBufferGetPlaneCount(buffer);
        auto* y0 = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
        const size_t ys = CVPixelBufferGetBytesPerRowOfPlane(buffer, 0);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) y0[y * ys + x] = luma(x, y);
        for (size_t p = 1; p < planes; ++p) {
            auto* c = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, p));
            const size_t cs = CVPixelBufferGetBytesPerRowOfPlane(buffer, p);
            // With two planes (NV12) the chroma plane holds interleaved pairs, so the 160-wide
            // plane of a 320-wide picture is written as 320 bytes per row.
            const size_t cw = CVPixelBufferGetWidthOfPlane(buffer, p) * (planes == 2 ? 2 : 1);
            const size_t ch = CVPixelBufferGetHeightOfPlane(buffer, p);
            for (size_t y = 0; y < ch; ++y)
                for (size_t x = 0; x < cw; ++x) c[y * cs + x] = static_cast<uint8_t>(96 + ((x / 8 + y / 8 + p) % 64));
        }
    }
    CVPixelBufferUnlockBaseAddress(buffer, 0);
    return buffer;
}

CMSampleBufferRef WrapPixelBuffer(CVPixelBufferRef pixelBuffer, int64_t ptsMs) {
    CMVideoFormatDescriptionRef description;
    if (CMVideoFormatDescriptionCreateForImageBuffer(pixelBuffer, &description) != noErr) return nullptr;
    CMSampleTimingInfo timing;
    timing.duration = CMTimeMake(50, 1000);
    timing.presentationTimeStamp = CMTimeMake(ptsMs, 1000);
    timing.decodeTimeStamp = kCMTimeInvalid;
    CMSampleBufferRef sample;
    if (CMSampleBufferCreateReadyWithImageBuffer(std::move(pixelBuffer), description, &timing, &sample) != noErr)
        return nullptr;
    return sample;
}

CMSampleBufferRef MakeTestSampleBuffer(OSType format, int width, int height, int index, int64_t ptsMs) {
    auto buffer = MakeTestPixelBuffer(format, width, height, index);
    return buffer ? WrapPixelBuffer(std::move(buffer), ptsMs) : nullptr;
}

CMSampleBufferRef MakeEmptyVideoSampleBuffer() {
    CMSampleBufferRef sample;
    CMSampleBufferCreate(nullptr, false, nullptr, 0, 0, nullptr, 0, nullptr, &sample);
    return sample;
}

} // namespace trv::test
