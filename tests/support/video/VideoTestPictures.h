#pragma once
// Small synthetic pictures for tests, in every pixel-buffer format the video road handles.
//
// A picture is described by a colour function of the pixel position; helpers fill BGRA, ARGB,
// NV12 and I420 pixel buffers from it (NV12/I420 through the same YUV values, chroma taken from
// the top-left pixel of each 2x2 block), with bytes-per-row padding as asked.

#include <cstdint>
#include <functional>
#include <vector>

#include "Platform/CoreVideo/CVPixelBuffer.h"

namespace trvtest {

struct RGB {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const RGB&) const = default;
};
struct YUV {
    uint8_t y = 0, u = 0, v = 0;
    bool operator==(const YUV&) const = default;
};

using RGBPicture = std::function<RGB(int x, int y)>;
using YUVPicture = std::function<YUV(int x, int y)>;

// Four solid quadrants: top-left red, top-right green, bottom-left blue, bottom-right white.
RGB quadrantColor(int x, int y, int width, int height);
RGBPicture quadrants(int width, int height);
// Four solid YUV quadrants with distinct Y, U and V in each.
YUV quadrantYUV(int x, int y, int width, int height);
YUVPicture yuvQuadrants(int width, int height);
// Y ramps along x, U along y, V along x + y.
YUVPicture yuvRamp();

// bytesPerRowAlignment: 0 or 1 packs rows tight; larger values pad rows.
CVPixelBufferRef makeRGBBuffer(OSType format, int width, int height, const RGBPicture& picture,
                               size_t bytesPerRowAlignment = 64);
CVPixelBufferRef makeYUVBuffer(OSType format, int width, int height, const YUVPicture& picture,
                               size_t bytesPerRowAlignment = 64);

// Full-range BT.601, as the GPU's drawing shaders convert YUV.
RGB rgbOfYUV(YUV yuv);

// Reads pixels back; a YUV picture is converted by rgbOfYUV.
RGB rgbAt(const CVPixelBufferRef& buffer, int x, int y);  // "BGRA", 32ARGB, NV12 or I420
YUV yuvAt(const CVPixelBufferRef& buffer, int x, int y);  // NV12 or I420 (chroma of the 2x2 block)

// The buffer as tight R, G, B, A rows (for PNG dumps), any format rgbAt reads.
std::vector<uint8_t> toRGBA(const CVPixelBufferRef& buffer);

}  // namespace trvtest
