/*
 * Turns one I420 frame, held as a flat byte vector, into an NV12 pixel buffer, and wraps a pixel
 * buffer in a sample buffer stamped with the wall clock; each step returns null on failure.
 */
#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoInput/TRVVideoInputYUVConverter.h"

#include <utility>

#include "TRVBasicModuleFramework/TRVPixelBufferYUV.h"

CVPixelBufferRef TRVVideoInputYUVConverter::i420FrameToPixelBuffer(const std::vector<uint8_t>& frame, int64_t width,
                                                                   int64_t height) {
    // Non-positive sides are rejected before the casts to size_t, where a negative value would
    // wrap to a huge side.
    if (width <= 0 || height <= 0 || static_cast<size_t>(width) > kCVPixelBufferMaximumDimension ||
        static_cast<size_t>(height) > kCVPixelBufferMaximumDimension)
        return nullptr;
    const size_t w = static_cast<size_t>(width);
    const size_t h = static_cast<size_t>(height);
    // Chroma sides round up: a 5 x 3 frame has 3 x 2 chroma planes, so it needs 15 + 2 * 6 = 27
    // bytes.
    const size_t cw = (w + 1) / 2;
    const size_t ch = (h + 1) / 2;
    if (frame.size() < w * h + 2 * cw * ch) return nullptr;

    const uint8_t* y = frame.data();
    const uint8_t* u = y + w * h;
    const uint8_t* v = u + cw * ch;
    // Each plane goes in as a pointer and a row stride; the rows are unpadded, so each stride
    // equals its plane's width.
    return TRVPixelBufferYUV::nv12FromI420({y, static_cast<int>(w), u, static_cast<int>(cw), v, static_cast<int>(cw)},
                                           static_cast<int>(w), static_cast<int>(h))
        .buffer;
}

CMSampleBufferRef TRVVideoInputYUVConverter::pixelBufferToSampleBuffer(CVPixelBufferRef pixelBuffer) {
    if (!pixelBuffer) return nullptr;
    CMSampleBufferRef sample;
    if (TRVPixelBufferYUV::sampleBufferAtWallClock(std::move(pixelBuffer), &sample) != noErr) return nullptr;
    return sample;
}
