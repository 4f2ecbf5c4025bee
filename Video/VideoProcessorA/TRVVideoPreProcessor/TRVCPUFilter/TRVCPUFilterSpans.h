#pragma once
// The CPU kernels' inner row loops, each with an AVX2 copy taken where the processor has it, and
// some with a sixteen-wide AVX-512 one before it (TRVCPUFilterSpans512.h). The copies do the same
// float operations in the same order as the plain loops (no fused multiply-add, exact division and
// square root), so all give the same bytes. The ...AVX2 functions are the route without the
// sixteen-wide copy (the plain loop where there is no AVX2), for comparing the routes.

#include <bit>
#include <cmath>
#include <cstdint>
#include <type_traits>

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
// B << 16, (b x 64 + g) x 64 + r; blocks (kLookupBlockWords) are lookupBlocks of them.
void lookupSpan(const uint32_t* nodes, const uint32_t* blocks, float weight, uint8_t* px, int n);
void lookupSpanAVX2(const uint32_t* nodes, const uint32_t* blocks, float weight, uint8_t* px, int n);
void lookupSpanPlain(const uint32_t* nodes, float weight, uint8_t* px, int n);
// A pixel's corners in one tile read at once: per node (b, g, r), b up to 64 (a spare tile past
// the last), the nodes (g, r), (g, r + 1), (g + 1, r), (g + 1, r + 1) of its tile, clamped at 63.
constexpr size_t kLookupBlockWords = 65 * 64 * 64 * 4;
void lookupBlocks(const uint32_t* nodes, uint32_t* blocks);

// The conversion matrix (column order) over n pixels of luma (read as texels) with chroma upsampled
// to full width (centred, in -0.5..0.5), to B, G, R, 255; the matrix (a medium-precision uniform),
// each product and each step of the sums at half precision.
void convertSpan(const uint8_t* luma, const float* u, const float* v, const float* m, float yOffset, int n, uint8_t* out);
void convertSpanAVX2(const uint8_t* luma, const float* u, const float* v, const float* m, float yOffset, int n,
                     uint8_t* out);
void convertSpanPlain(const uint8_t* luma, const float* u, const float* v, const float* m, float yOffset, int n,
                      uint8_t* out);
// The terms of a conversion matrix the vector copies leave out, with the same bytes: a luma
// column of 1 (each product is the luma as it is), and the stock zeros (Cb into red, Cr into
// blue), whose products add nothing to a sum but perhaps the sign of a zero, which no byte shows.
struct ConversionShape {
    bool unitLuma = false;
    bool stockZeros = false;
};
ConversionShape conversionShape(const float* m);
// kernel(unitLuma, stockZeros) with both as std::bool_constant, for m's shape.
template <typename Kernel>
int withConversionShape(const float* m, Kernel&& kernel) {
    const ConversionShape shape = conversionShape(m);
    if (shape.unitLuma && shape.stockZeros) return kernel(std::true_type{}, std::true_type{});
    if (shape.unitLuma) return kernel(std::true_type{}, std::false_type{});
    if (shape.stockZeros) return kernel(std::false_type{}, std::true_type{});
    return kernel(std::false_type{}, std::false_type{});
}

// One interleaved Cb, Cr row of cw pairs read along at the full width's sites, as the texture's
// 8-bit bilinear read (lerp a + ((w x (b - a) + 128) >> 8), w in 1/256): site 2n is a quarter of
// pair n - 1 and three of pair n, site 2n + 1 three of pair n and a quarter of pair n + 1 (ends
// clamped). Cb's 2 x cw sites go to out, Cr's after them.
void chromaAlongSpan(const uint8_t* row, int cw, int16_t* out);
void chromaAlongSpanPlain(const uint8_t* row, int cw, int16_t* out);

// Chroma between two rows of it read along (bytes as int16): lerp a + ((w x (b - a) + 128) >> 8)
// with w in 1/256, as the texture's 8-bit bilinear read, then read as a texel and centred (- 0.5).
void centredChromaSpan(const int16_t* upper, const int16_t* lower, int w, int n, float* out);
void centredChromaSpanAVX2(const int16_t* upper, const int16_t* lower, int w, int n, float* out);
void centredChromaSpanPlain(const int16_t* upper, const int16_t* lower, int w, int n, float* out);

// table[v] for the B, G and R bytes of n pixels in place, alpha kept: sixteen pixels a step where the
// processor has byte permutes (AVX-512 VBMI).
void tableSpan(const uint8_t* table, uint8_t* px, int n);
void tableSpanPlain(const uint8_t* table, uint8_t* px, int n);
bool hasByteTables();

// The bilateral over opaque pixels with each distance worked out once for the two taps that share
// it: a tap pair's weights are equal and |a - b| is |b - a|, so the pixel at x weighs for the one at
// x + d what that one weighs for it. Same operations as bilateralSpan, so the same bytes. AVX2
// only (call where hasAVX2()); n a multiple of 8.
// The B, G, R bytes of n pixels read as texels into three planes; true when every alpha is 255
// (the tail beyond the last whole eight is read the same way).
bool texelPlanes(const uint8_t* px, int n, float* const* planes);
// w[x] = weight x (1 - min(|p[x] - q[x]| x factor, 1)), p and q three planes each (alpha equal).
void pairWeights(const float* const* p, const float* const* q, float weight, float factor, int n, float* w);
// The tap sums in bilateralSpan's order: taps[3 k + c] is tap k's plane c, tapWeights[k] its
// weights (the centre's is `centreWeight`); B, G, R, 255 out.
void pairedMean(const float* const* taps, const float* const* tapWeights, int count, int centre, float centreWeight,
                int n, uint8_t* out);

}  // namespace trvcpu
