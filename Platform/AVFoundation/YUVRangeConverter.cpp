/*
 * Converts planes of 8-bit samples between video range and full range with one fixed-point line
 * per component. prepare computes a 16.16 multiplier and offset for luma and for chroma, or leaves
 * identity lines when the ranges match. applyLuma and applyChroma run a line over a plane through
 * one loop that is built twice, plain and for AVX2, and chosen once per process.
 */
#include "Platform/AVFoundation/YUVRangeConverter.h"

#include <cmath>
#include <cstddef>

namespace {

constexpr double kOne = 1 << 16;

// out = in x scale + (level - from x scale), rounded to nearest.
int32_t multiplierOf(double scale) { return static_cast<int32_t>(std::lround(scale * kOne)); }
int32_t offsetOf(double scale, double from, double to) {
    // The added half makes the right shift round to nearest instead of down.
    return static_cast<int32_t>(std::lround((to - from * scale) * kOne)) + (1 << 15);
}

// The per-sample loop; compiled twice below, the second time for AVX2 (whose 32-bit multiply
// SSE2 lacks, so that there it is emulated and runs scalar speed).
[[gnu::always_inline]] inline void applyRows(int32_t multiplier, int32_t offset, const uint8_t* source,
                                             int sourceStride, uint8_t* target, int targetStride, int width,
                                             int height) {
    for (int row = 0; row < height; ++row) {
        const uint8_t* in = source + static_cast<ptrdiff_t>(row) * sourceStride;
        uint8_t* out = target + static_cast<ptrdiff_t>(row) * targetStride;
        for (int x = 0; x < width; ++x) {
            const int32_t value = (in[x] * multiplier + offset) >> 16;
            // Samples below black or above white leave the range; for example, video sample 0
            // gives -19 before this clamp to 0-255.
            out[x] = static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
        }
    }
}

void applyPlain(int32_t multiplier, int32_t offset, const uint8_t* source, int sourceStride, uint8_t* target,
                int targetStride, int width, int height) {
    applyRows(multiplier, offset, source, sourceStride, target, targetStride, width, height);
}

__attribute__((target("avx2"))) void applyAVX2(int32_t multiplier, int32_t offset, const uint8_t* source,
                                               int sourceStride, uint8_t* target, int targetStride, int width,
                                               int height) {
    applyRows(multiplier, offset, source, sourceStride, target, targetStride, width, height);
}

}  // namespace

void YUVRangeConverter::prepare(bool sourceFull, bool targetFull) {
    // Reset to identity first, so matching ranges keep multiplier 65536 and offset 32768, which
    // return each sample unchanged.
    luma_ = chroma_ = Line{};
    if (sourceFull == targetFull) return;
    // Luma 16-235 against 0-255; chroma 16-240 against 0-255 about 128.
    const double lumaScale = targetFull ? 255.0 / 219.0 : 219.0 / 255.0;
    const double chromaScale = targetFull ? 255.0 / 224.0 : 224.0 / 255.0;
    luma_ = {multiplierOf(lumaScale), offsetOf(lumaScale, targetFull ? 16.0 : 0.0, targetFull ? 0.0 : 16.0)};
    chroma_ = {multiplierOf(chromaScale), offsetOf(chromaScale, 128.0, 128.0)};
}

void YUVRangeConverter::apply(const Line& line, const uint8_t* source, int sourceStride, uint8_t* target,
                              int targetStride, int width, int height) {
    // Checked once and kept for the life of the process.
    static const bool avx2 = __builtin_cpu_supports("avx2");
    (avx2 ? applyAVX2 : applyPlain)(line.multiplier, line.offset, source, sourceStride, target, targetStride, width,
                                    height);
}
