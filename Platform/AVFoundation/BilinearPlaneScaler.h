#pragma once
// Scales one 8-bit plane with libyuv's bilinear filter and gives its bytes. An upscale (the
// camera's middle to the push's size) spends most of its time in libyuv's column pass, which
// reads its two samples pixel by pixel; here that pass takes eight pixels per lane from one
// load, through a shuffle and weights worked out once per size. Other scales, and processors
// without AVX2, go to libyuv::ScalePlane itself.

#include <cstdint>
#include <vector>

class BilinearPlaneScaler {
public:
    // As libyuv::ScalePlane(..., kFilterBilinear).
    void scale(const uint8_t* src, int srcStride, int srcWidth, int srcHeight, uint8_t* dst, int dstStride, int dstWidth,
               int dstHeight);

    // True when scale takes its own road for these sizes.
    static bool takesOwnRoad(int srcWidth, int srcHeight, int dstWidth, int dstHeight);

private:
    // Eight output pixels read from one 16-byte window of the source row.
    struct Group {
        int base = -1;  // the window's first byte; -1: worked pixel by pixel
        alignas(16) uint8_t shuffle[16];  // each pixel's left and right sample in the window
        alignas(16) uint8_t weights[16];  // each pixel's 128 - f and f
    };
    void prepare(int srcWidth, int dstWidth, int x, int dx);
    void columns(uint8_t* out, const uint8_t* row) const;

    int srcWidth_ = 0, dstWidth_ = 0, x_ = 0, dx_ = 0;
    std::vector<Group> groups_;
    std::vector<uint8_t> rows_;  // the two column-scaled source rows
};
