#pragma once
// The CPU kernels' inner row loops, each with an AVX2 copy taken where the processor has it. The
// copies do the same float operations in the same order as the plain loops (no fused multiply-add,
// exact division and square root), so both give the same bytes.

#include <bit>
#include <cmath>
#include <cstdint>

namespace trvcpu {

// A byte as the GL programs see it when they read it from a texture: v / 255 cut towards zero to
// half-float precision (the rasteriser hands texels to the shaders at that precision). Masking
// the float's low 13 mantissa bits does the cut; every texel value is a normal half float.
constexpr uint32_t kTexelMask = 0xffffe000u;
inline float texelValue(uint8_t v) {
    return std::bit_cast<float>(std::bit_cast<uint32_t>(static_cast<float>(v) * (1.0f / 255.0f)) & kTexelMask);
}

// v rounded to half-float precision (to nearest, ties to even), as the programs' medium- and
// low-precision arithmetic rounds each step. Below half floats' normal range (2^-14) a half
// keeps multiples of 2^-24 only: a Sobel sum of a flat patch left at 2^-13 squares to 0 there,
// and the program then sees no gradient.
inline float halfPrecision(float v) {
    const uint32_t bits = std::bit_cast<uint32_t>(v);
    if ((bits & 0x7fffffffu) < 0x38800000u) return std::nearbyint(v * 0x1p24f) * 0x1p-24f;
    return std::bit_cast<float>((bits + 0x0fffu + ((bits >> 13) & 1u)) & kTexelMask);
}

bool hasAVX2();

// A bilateral tap sum over n B, G, R, A pixels: taps[k] points at the n pixels of tap k (already
// clamped at the picture's edges), taps[centre] at the centre pixels. Each tap weighs
// weights[k] x (1 - min(|centre - sample| x factor, 1)) with the colours read as texels, every
// step at half precision as the program's low-precision variables keep it.
void bilateralSpan(const uint8_t* const* taps, const float* weights, int count, int centre, float factor, int n,
                   uint8_t* out);
void bilateralSpanPlain(const uint8_t* const* taps, const float* weights, int count, int centre, float factor, int n,
                        uint8_t* out);

// The look-up shader over n B, G, R, A pixels in place: nodes are the 64^3 cube's R | G << 8 |
// B << 16, (b x 64 + g) x 64 + r, and one more (any value) after the last.
void lookupSpan(const uint32_t* nodes, float weight, uint8_t* px, int n);
void lookupSpanPlain(const uint32_t* nodes, float weight, uint8_t* px, int n);

// The conversion matrix (column order) over n pixels of luma (read as texels) with chroma upsampled
// to full width (centred, in -0.5..0.5), to B, G, R, 255; the matrix (a medium-precision uniform),
// each product and each step of the sums at half precision.
void convertSpan(const uint8_t* luma, const float* u, const float* v, const float* m, float yOffset, int n, uint8_t* out);
void convertSpanPlain(const uint8_t* luma, const float* u, const float* v, const float* m, float yOffset, int n,
                      uint8_t* out);

}  // namespace trvcpu
