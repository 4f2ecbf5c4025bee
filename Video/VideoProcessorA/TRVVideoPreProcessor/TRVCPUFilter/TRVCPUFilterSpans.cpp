/*
 * Per-row span kernels of the CPU filter stage: the bilateral, the look-up cube, the 4:2:0
 * conversion with its chroma upsampling, the byte tables and the paired bilateral's planes. The
 * dispatching spans give a span first to the widest copy the processor has (the wide:: functions,
 * the AVX-512 VBMI table or the AVX2 templates). Each such copy handles whole groups of pixels and
 * returns how many it finished, and the next narrower copy or the plain loop takes the rest, so
 * the tails come out with the same bytes. The SIMD copies read channels through texels and round
 * through halves so that they match the plain loops. The processor checks are made once and kept
 * in function statics.
 */
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVCPUFilter/TRVCPUFilterSpans.h"

#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVCPUFilter/TRVCPUFilterSpans512.h"

// Compiles a function for AVX2 and F16C alone, so that one file holds both these copies and the
// plain loops; such a function must only run on a processor that has those extensions.
#define TRV_AVX2 __attribute__((target("avx2,f16c")))

namespace trvcpu {

namespace {

// Byte offsets of the channels within a pixel, in the stage's B, G, R, A order.
constexpr int B = 0, G = 1, R = 2, A = 3;

// Clamps to 0..1, then adds 0.5 before the cast truncates, which rounds to nearest: 0.5 gives
// 127.5 + 0.5 = 128, -0.2 gives 0 and 1.3 gives 255.
inline uint8_t unitByte(float v) { return static_cast<uint8_t>(std::min(std::max(v, 0.0f), 1.0f) * 255.0f + 0.5f); }

// Per 8-bit channel value, read as a texel: the cube node below 63 x v and the fraction to the
// next in 1/256, cut as the texture unit cuts it (node | fraction << 8), and blue's fraction
// uncut (the shader mixes two tiles by it).
struct LookupAxis {
    // The low byte holds the node (0..63) and the bits from 8 up hold the fraction; the fraction
    // is below 1, so times 256 it stays in 0..255, and the plain loop splits the two again with &
    // 0xff and >> 8.
    alignas(32) std::array<int32_t, 256> nodeAndFraction{};
    // Kept as a float: lookupSpanPlain mixes the two tiles by it in full precision, and it also
    // tests it against zero to decide whether it needs the upper tile at all.
    alignas(32) std::array<float, 256> blueFraction{};
    LookupAxis() {
        for (int v = 0; v < 256; ++v) {
            const float at = texelValue(static_cast<uint8_t>(v)) * 63.0f;
            const float below = std::floor(at);
            const auto fraction = static_cast<int32_t>((at - below) * 256.0f);
            nodeAndFraction[static_cast<size_t>(v)] = static_cast<int32_t>(below) | fraction << 8;
            blueFraction[static_cast<size_t>(v)] = at - below;
        }
    }
};
// Built once at start-up and then only read, so every thread's spans share it.
const LookupAxis kAxis;

// Fixed-point mix with f in 1/256, rounded: a = 0, b = 255, f = 128 gives (0 + 32640 + 128) >> 8 =
// 128.
inline int lerp8(int a, int b, int f) { return (a * (256 - f) + b * f + 128) >> 8; }

// ---- AVX2 copies ----

// Eight bytes read as texels (texelValue).
TRV_AVX2 inline __m256 texels(__m256i bytes) {
    // Converts to float and scales to 0..1, then masks the float's bits with kTexelMask, so that a
    // byte read here gives the same float as the plain loops' texelValue.
    const __m256 unit = _mm256_mul_ps(_mm256_cvtepi32_ps(bytes), _mm256_set1_ps(1.0f / 255.0f));
    return _mm256_and_ps(unit, _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(kTexelMask))));
}

// halfPrecision for eight floats: through half floats and back.
TRV_AVX2 inline __m256 halves(__m256 v) { return _mm256_cvtph_ps(_mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT)); }

// `shift` picks the byte of each packed pixel (0 blue, 8 green, 16 red, 24 alpha); that byte is
// isolated and read as a texel.
TRV_AVX2 inline __m256 channel(__m256i pixels, int shift) {
    return texels(_mm256_and_si256(_mm256_srli_epi32(pixels, shift), _mm256_set1_epi32(0xff)));
}

// The eight-lane unitByte: the conversion truncates, so the added 0.5 rounds exactly as the scalar
// version does.
TRV_AVX2 inline __m256i unitBytesOf(__m256 v) {
    const __m256 clamped = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(1.0f));
    return _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(clamped, _mm256_set1_ps(255.0f)), _mm256_set1_ps(0.5f)));
}

// Rebuilds B | G << 8 | R << 16 | A << 24 per lane, which is the pixel's byte order in memory;
// every input lane must already be in 0..255, as unitBytesOf guarantees, or it would spill into
// the next channel.
TRV_AVX2 inline __m256i pack(__m256i b, __m256i g, __m256i r, __m256i a) {
    return _mm256_or_si256(_mm256_or_si256(b, _mm256_slli_epi32(g, 8)),
                           _mm256_or_si256(_mm256_slli_epi32(r, 16), _mm256_slli_epi32(a, 24)));
}

// Eight pixels of the bilateral. Where every tap has the centre's alpha, alpha adds nothing to
// the distances and comes out as it went in: the sums then leave it out (same bytes).
template <bool kAlphaVaries>
TRV_AVX2 inline __m256i bilateralEight(const uint8_t* const* taps, const float* weights, int count, int centre,
                                       __m256 factor, int x) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(taps[centre] + 4 * x));
    const __m256 c0 = channel(c, 0), c1 = channel(c, 8), c2 = channel(c, 16);
    // With equal alphas, every alpha difference is zero, so dropping alpha from the sums leaves
    // the distances, weights and colour channels unchanged.
    const __m256 c3 = kAlphaVaries ? channel(c, 24) : _mm256_setzero_ps();
    // The centre weighs its plain weight, because its distance to itself is zero; total starts
    // there, so it is nonzero whenever the centre weight is positive.
    const __m256 wc = _mm256_set1_ps(weights[centre]);
    __m256 total = wc;
    __m256 o0 = _mm256_mul_ps(c0, wc), o1 = _mm256_mul_ps(c1, wc), o2 = _mm256_mul_ps(c2, wc), o3 = _mm256_mul_ps(c3, wc);
    for (int k = 0; k < count; ++k) {
        if (k == centre) continue;
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(taps[k] + 4 * x));
        const __m256 v0 = channel(s, 0), v1 = channel(s, 8), v2 = channel(s, 16);
        const __m256 d0 = _mm256_sub_ps(v0, c0), d1 = _mm256_sub_ps(v1, c1), d2 = _mm256_sub_ps(v2, c2);
        __m256 sum = _mm256_add_ps(_mm256_mul_ps(d0, d0), _mm256_mul_ps(d1, d1));
        sum = _mm256_add_ps(sum, _mm256_mul_ps(d2, d2));
        __m256 v3 = _mm256_setzero_ps();
        if constexpr (kAlphaVaries) {
            v3 = channel(s, 24);
            const __m256 d3 = _mm256_sub_ps(v3, c3);
            sum = _mm256_add_ps(sum, _mm256_mul_ps(d3, d3));
        }
        // The range weight falls linearly with colour distance: with factor 8, a distance of 0.05
        // gives 0.4 and so a weight of 0.6 x weights[k]; any distance of 1/8 or more gives 0.
        const __m256 distance = _mm256_mul_ps(_mm256_sqrt_ps(sum), factor);
        const __m256 w = _mm256_mul_ps(_mm256_set1_ps(weights[k]), _mm256_sub_ps(one, _mm256_min_ps(distance, one)));
        total = _mm256_add_ps(total, w);
        o0 = _mm256_add_ps(o0, _mm256_mul_ps(v0, w));
        o1 = _mm256_add_ps(o1, _mm256_mul_ps(v1, w));
        o2 = _mm256_add_ps(o2, _mm256_mul_ps(v2, w));
        if constexpr (kAlphaVaries) o3 = _mm256_add_ps(o3, _mm256_mul_ps(v3, w));
    }
    // Without varying alpha, each lane's alpha byte is copied straight from the centre pixel
    // rather than averaged.
    const __m256i alpha = kAlphaVaries ? unitBytesOf(_mm256_div_ps(o3, total)) : _mm256_srli_epi32(c, 24);
    return pack(unitBytesOf(_mm256_div_ps(o0, total)), unitBytesOf(_mm256_div_ps(o1, total)), unitBytesOf(_mm256_div_ps(o2, total)),
                alpha);
}

// Takes whole groups of eight pixels and returns how many it did, leaving the tail to the plain
// loop; each taps[k] points at the row read for tap k and must have 4 x n bytes readable.
TRV_AVX2 int bilateralAVX2(const uint8_t* const* taps, const float* weights, int count, int centre, float factor, int n,
                           uint8_t* out) {
    const __m256 vFactor = _mm256_set1_ps(factor);
    const __m256i alphaMask = _mm256_set1_epi32(static_cast<int>(0xff000000u));
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(taps[centre] + 4 * x));
        // OR of every tap's XOR with the centre: a set bit marks a byte where some tap differs
        // from the centre in some lane.
        __m256i differs = _mm256_setzero_si256();
        for (int k = 0; k < count; ++k) {
            const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(taps[k] + 4 * x));
            differs = _mm256_or_si256(differs, _mm256_xor_si256(s, c));
        }
        // testz returns 1 when no masked bit is set, so only the alpha bytes decide whether the
        // costlier four-channel version is needed for these eight pixels.
        const bool alphaVaries = !_mm256_testz_si256(differs, alphaMask);
        const __m256i result = alphaVaries ? bilateralEight<true>(taps, weights, count, centre, vFactor, x)
                                           : bilateralEight<false>(taps, weights, count, centre, vFactor, x);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x), result);
    }
    return x;
}

// Channel `shift` of each lane's packed node.
TRV_AVX2 inline __m256i nodeChannel(__m256i nodes, int shift) {
    return _mm256_and_si256(_mm256_srli_epi32(nodes, shift), _mm256_set1_epi32(0xff));
}

// (a x (256 - f) + b x f + 128) >> 8 on 16-bit words: the sum stays below 2^16 for bytes a, b and
// f in 0..255, so the low halves of the products add up to the whole sum.
TRV_AVX2 inline __m256i lerpWords(__m256i a, __m256i b, __m256i f, __m256i inverse) {
    const __m256i sum = _mm256_add_epi16(_mm256_mullo_epi16(a, inverse), _mm256_mullo_epi16(b, f));
    // The worst case is 255 x 256 + 128 = 65408, above the signed 16-bit range, so the shift must
    // be logical rather than arithmetic.
    return _mm256_srli_epi16(_mm256_add_epi16(sum, _mm256_set1_epi16(128)), 8);
}

// Half of the eight pixels' corners as words (pixels 0 1 | 4 5, or 2 3 | 6 7 for the high half),
// and each pixel's weight in its four words in the same order.
TRV_AVX2 inline __m256i wordsOf(__m256i nodes, bool high) {
    // The unpacks work inside each 128-bit lane: the low form takes bytes 0..7 of each lane, which
    // are pixels 0, 1 and 4, 5, and widens each of their bytes to a word.
    const __m256i zero = _mm256_setzero_si256();
    return high ? _mm256_unpackhi_epi8(nodes, zero) : _mm256_unpacklo_epi8(nodes, zero);
}
TRV_AVX2 inline __m256i weightWords(__m256i f, bool high) {
    // Each 32-bit lane holds a weight below 256; the OR copies it into both words, and the unpack
    // repeats each pixel's pair, so every pixel gets its weight in all four of its words, in
    // wordsOf's order.
    const __m256i pairs = _mm256_or_si256(f, _mm256_slli_epi32(f, 16));
    return high ? _mm256_unpackhi_epi32(pairs, pairs) : _mm256_unpacklo_epi32(pairs, pairs);
}

// A tile's bilinear read, corners (g0 r0, g0 r1, g1 r0, g1 r1), for the three channels at once:
// the nodes' bytes widened to words, so that one multiply serves every channel. Packed as the
// nodes are (R | G << 8 | B << 16; the top byte is not meaningful).
// A pixel's red and green weights (and 256 less them) in words, as weightWords lays them out, for
// the low and the high half: both tiles take them.
struct TileWeights {
    // Index 0 is the low half (pixels 0 1 | 4 5) and index 1 the high half (2 3 | 6 7); ir and ig
    // are 256 less the weights, the inverse that lerpWords takes.
    __m256i r[2], ir[2], g[2], ig[2];
};
TRV_AVX2 inline TileWeights tileWeightsOf(__m256i fr, __m256i fg) {
    const __m256i full = _mm256_set1_epi16(256);
    TileWeights w;
    for (int h = 0; h < 2; ++h) {
        w.r[h] = weightWords(fr, h == 1);
        w.g[h] = weightWords(fg, h == 1);
        w.ir[h] = _mm256_sub_epi16(full, w.r[h]);
        w.ig[h] = _mm256_sub_epi16(full, w.g[h]);
    }
    return w;
}

// corners[k] holds corner k of all eight pixels; red mixes the top and bottom pairs, and green
// then mixes the two results.
TRV_AVX2 inline __m256i tileRead(const __m256i* corners, const TileWeights& w) {
    __m256i halves[2];
    for (int h = 0; h < 2; ++h) {
        const bool high = h == 1;
        const __m256i top = lerpWords(wordsOf(corners[0], high), wordsOf(corners[1], high), w.r[h], w.ir[h]);
        const __m256i bottom = lerpWords(wordsOf(corners[2], high), wordsOf(corners[3], high), w.r[h], w.ir[h]);
        halves[h] = lerpWords(top, bottom, w.g[h], w.ig[h]);
    }
    // packus also works per 128-bit lane, so lane 0 takes pixels 0, 1 from halves[0] and 2, 3 from
    // halves[1], and lane 1 takes 4..7: the pixels come back in order.
    return _mm256_packus_epi16(halves[0], halves[1]);
}

// Four pixels' blocks, a and b each holding two (pixels i | i + 4 and j | j + 4 in their halves),
// c, d the same for the other two: the corners of a 4 x 4 transpose, corner k of pixels
// (0 1 2 3 | 4 5 6 7) in corners[k].
TRV_AVX2 inline void transposeBlocks(__m256i p04, __m256i p15, __m256i p26, __m256i p37, __m256i* corners) {
    // The low lane of p04 is pixel 0's block [c0 c1 c2 c3]; t0's low lane becomes [p0c0 p1c0 p0c1
    // p1c1], and the 64-bit unpacks with t2 then give [p0c0 p1c0 p2c0 p3c0] for corners[0].
    const __m256i t0 = _mm256_unpacklo_epi32(p04, p15), t1 = _mm256_unpackhi_epi32(p04, p15);
    const __m256i t2 = _mm256_unpacklo_epi32(p26, p37), t3 = _mm256_unpackhi_epi32(p26, p37);
    corners[0] = _mm256_unpacklo_epi64(t0, t2);
    corners[1] = _mm256_unpackhi_epi64(t0, t2);
    corners[2] = _mm256_unpacklo_epi64(t1, t3);
    corners[3] = _mm256_unpackhi_epi64(t1, t3);
}

// Pixel i's four-word block in the low lane and pixel i + 4's in the high lane; `offset` moves
// both reads one or more tiles up.
TRV_AVX2 inline __m256i blockPair(const uint32_t* blocks, const int* at, int i, ptrdiff_t offset) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 4 * static_cast<ptrdiff_t>(at[i]) + offset));
    const __m128i high =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 4 * static_cast<ptrdiff_t>(at[i + 4]) + offset));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
}

// The look-up reads each pixel's two tiles as two aligned blocks of its four corners (no gather).
TRV_AVX2 int lookupAVX2(const uint32_t* blocks, float weight, uint8_t* px, int n) {
    const __m256i ff = _mm256_set1_epi32(0xff);
    const __m256 vWeight = _mm256_set1_ps(weight);
    const __m256 v63 = _mm256_set1_ps(63.0f), v256 = _mm256_set1_ps(256.0f);
    // One tile is 64 x 64 nodes with four corner words each.
    constexpr ptrdiff_t kTile = 64 * 64 * 4;  // words from a block to the one a tile up
    alignas(32) int at[8];
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(px + 4 * x));
        // The pixel's blue, green and red bytes, one pixel per lane.
        const __m256i b = _mm256_and_si256(raw, ff), g = _mm256_and_si256(_mm256_srli_epi32(raw, 8), ff),
                      r = _mm256_and_si256(_mm256_srli_epi32(raw, 16), ff);
        // The axis tables' values worked out as they were made (63 x the texel in float, its floor
        // and the cut fraction).
        const __m256 tR = texels(r), tG = texels(g), tB = texels(b);
        const __m256 atR = _mm256_mul_ps(tR, v63), atG = _mm256_mul_ps(tG, v63), atB = _mm256_mul_ps(tB, v63);
        const __m256 belowR = _mm256_floor_ps(atR), belowG = _mm256_floor_ps(atG), belowB = _mm256_floor_ps(atB);
        const __m256i r0 = _mm256_cvttps_epi32(belowR), g0 = _mm256_cvttps_epi32(belowG), b0 = _mm256_cvttps_epi32(belowB);
        const __m256i fr = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_sub_ps(atR, belowR), v256));
        const __m256i fg = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_sub_ps(atG, belowG), v256));
        const __m256 fb = _mm256_sub_ps(atB, belowB);
        // Blue's upper tile is always the next one: where fb is 0 its read weighs nothing (the
        // blocks hold a spare tile past the last).
        const __m256i index = _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(b0, 12), _mm256_slli_epi32(g0, 6)), r0);
        // Stored to an aligned array so that each pixel's index can address its own blocks with
        // scalar loads.
        _mm256_store_si256(reinterpret_cast<__m256i*>(at), index);
        __m256i corners[8];
        // t = 0 reads tile b0 and t = 1 reads tile b0 + 1, which lookupBlocks provides even when
        // b0 is 63.
        for (int t = 0; t < 2; ++t) {
            const ptrdiff_t offset = t * kTile;
            transposeBlocks(blockPair(blocks, at, 0, offset), blockPair(blocks, at, 1, offset), blockPair(blocks, at, 2, offset),
                            blockPair(blocks, at, 3, offset), corners + 4 * t);
        }
        __m256i result[3];
        const __m256 inputs[3] = {tR, tG, tB};
        // Red and green weigh the same in both tiles; only blue picks between the tiles.
        const TileWeights w = tileWeightsOf(fr, fg);
        const __m256i low = tileRead(corners, w), high = tileRead(corners + 4, w);
        for (int c = 0; c < 3; ++c) {
            // Channel c of the nodes is red, green and blue in turn, which is the order of
            // `inputs`.
            const __m256 l = texels(nodeChannel(low, 8 * c)), h = texels(nodeChannel(high, 8 * c));
            const __m256 graded = _mm256_add_ps(l, _mm256_mul_ps(_mm256_sub_ps(h, l), fb));
            const __m256 in = inputs[c];
            // The weight moves the input towards the graded colour: 0 keeps the input and 1 gives
            // the graded colour alone.
            result[c] = unitBytesOf(_mm256_add_ps(in, _mm256_mul_ps(_mm256_sub_ps(graded, in), vWeight)));
        }
        const __m256i alpha = _mm256_srli_epi32(raw, 24);
        // pack takes blue first, which is result[2]; alpha is kept from the input pixel.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(px + 4 * x), pack(result[2], result[1], result[0], alpha));
    }
    return x;
}

// One output channel: the matrix's row of products summed as the program sums them, leaving out
// the products ConversionShape shows to be their input or nothing.
template <bool kUnitLuma, bool kNoU, bool kNoV>
TRV_AVX2 inline __m256 matrixRow(__m256 ml, __m256 mu, __m256 mv, __m256 l, __m256 u, __m256 v) {
    // Each product and each partial sum is rounded to half precision, in the order luma, U, V, as
    // convertSpanPlain's row does; with a unit luma coefficient, l x 1 is l, so the multiply is
    // skipped.
    __m256 sum = kUnitLuma ? l : halves(_mm256_mul_ps(ml, l));
    if constexpr (!kNoU) sum = halves(_mm256_add_ps(sum, halves(_mm256_mul_ps(mu, u))));
    if constexpr (!kNoV) sum = halves(_mm256_add_ps(sum, halves(_mm256_mul_ps(mv, v))));
    return sum;
}

// The matrix is in column order: m[0..2] are luma's share of R, G, B, m[3..5] U's and m[6..8] V's.
// kStockZeros means U adds nothing to red and V nothing to blue.
template <bool kUnitLuma, bool kStockZeros>
TRV_AVX2 int convertAVX2(const uint8_t* luma, const float* u, const float* v, const float* m, float yOffset, int n,
                         uint8_t* out) {
    __m256 mm[9];
    for (int i = 0; i < 9; ++i) mm[i] = _mm256_set1_ps(halfPrecision(m[i]));
    const __m256 offset = _mm256_set1_ps(yOffset);
    const __m256i alpha = _mm256_set1_epi32(255);
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        // Eight luma bytes, widened to 32 bits; yOffset is subtracted in float and the result is
        // rounded to half precision before the matrix.
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(luma + x));
        const __m256 l = halves(_mm256_sub_ps(texels(_mm256_cvtepu8_epi32(bytes)), offset));
        const __m256 uu = _mm256_loadu_ps(u + x), vv = _mm256_loadu_ps(v + x);
        const __m256i red = unitBytesOf(matrixRow<kUnitLuma, kStockZeros, false>(mm[0], mm[3], mm[6], l, uu, vv));
        const __m256i green = unitBytesOf(matrixRow<kUnitLuma, false, false>(mm[1], mm[4], mm[7], l, uu, vv));
        const __m256i blue = unitBytesOf(matrixRow<kUnitLuma, false, kStockZeros>(mm[2], mm[5], mm[8], l, uu, vv));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x), pack(blue, green, red, alpha));
    }
    return x;
}

// Picks one of the four instantiations at run time from the two flags withConversionShape gives,
// so the inner loop holds no branches on the matrix.
int convertAVX2(const uint8_t* luma, const float* u, const float* v, const float* m, float yOffset, int n, uint8_t* out) {
    return withConversionShape(m, [&](auto unitLuma, auto stockZeros) {
        return convertAVX2<decltype(unitLuma)::value, decltype(stockZeros)::value>(luma, u, v, m, yOffset, n, out);
    });
}

// Computes a + (((b - a) x w + 128) >> 8) with an arithmetic shift, as chromaAlongPairs does: a =
// 100, b = 0, w = 64 gives -6272 >> 8 = -25, so the result is 75.
TRV_AVX2 inline __m256i lerpInts(__m256i a, __m256i b, __m256i w) {
    const __m256i step = _mm256_add_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(b, a), w), _mm256_set1_epi32(128));
    return _mm256_add_epi32(a, _mm256_srai_epi32(step, 8));
}

TRV_AVX2 inline void storeWords(int16_t* out, __m256i ints) {
    // Eight ints in 0..255 fit the signed-saturating pack; the permute picks qwords 0 and 2, so
    // the low 128 bits hold words 0..7 in order.
    const __m256i words = _mm256_packs_epi32(ints, ints);  // 0-3 0-3 | 4-7 4-7
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm256_castsi256_si128(_mm256_permute4x64_epi64(words, _MM_SHUFFLE(0, 0, 2, 0))));
}

// Four Cb, Cr pairs from pair n on, one value a lane.
TRV_AVX2 inline __m256i pairsAt(const uint8_t* row, int n) {
    // Eight bytes from pair n: the Cb, Cr of pairs n..n+3, each widened to its own lane.
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + 2 * static_cast<size_t>(n))));
}

// Pairs 1 .. up to the last four whose right neighbours are all inside; returns the pair it
// stopped at.
TRV_AVX2 int chromaAlongAVX2(const uint8_t* row, int cw, int16_t* out) {
    const __m256i quarter = _mm256_set1_epi32(64), threeQuarters = _mm256_set1_epi32(192);
    int16_t* cr = out + 2 * static_cast<size_t>(cw);
    int n = 1;
    for (; n + 4 <= cw - 1; n += 4) {
        const __m256i before = pairsAt(row, n - 1), at = pairsAt(row, n), after = pairsAt(row, n + 1);
        // Cb, Cr of four pairs: e at the even sites, o at the odd ones.
        const __m256i e = lerpInts(before, at, threeQuarters), o = lerpInts(at, after, quarter);
        // In each 128-bit lane, e and o hold [Cb n, Cr n, Cb n+1, Cr n+1]; shifting o up one int
        // and blending its odd slots gives [e Cb n, o Cb n, e Cb n+1, o Cb n+1], the Cb sites in
        // order.
        storeWords(out + 2 * n, _mm256_blend_epi32(e, _mm256_slli_si256(o, 4), 0xaa));
        // Shifting e down one int puts its Cr values in the even slots, and o's Cr values fill the
        // odd ones.
        storeWords(cr + 2 * n, _mm256_blend_epi32(_mm256_srli_si256(e, 4), o, 0xaa));
    }
    return n;
}

// Mixes the upper and lower upsampled rows by w in 1/256, reads the result as a texel, takes off
// 0.5 and rounds to half precision, eight sites at a time.
TRV_AVX2 int centredChromaAVX2(const int16_t* upper, const int16_t* lower, int w, int n, float* out) {
    const __m256i weight = _mm256_set1_epi32(w), round = _mm256_set1_epi32(128);
    const __m256 half = _mm256_set1_ps(0.5f);
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        const __m256i a = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(upper + x)));
        const __m256i b = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lower + x)));
        const __m256i step = _mm256_add_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(b, a), weight), round);
        _mm256_storeu_ps(out + x, halves(_mm256_sub_ps(texels(_mm256_add_epi32(a, _mm256_srai_epi32(step, 8))), half)));
    }
    return x;
}

// Splits B, G, R into three float planes (indices 0, 1, 2) and ANDs every pixel together. The
// alpha bytes of that AND are all ones only if every alpha is 255, and testc checks that all of
// the mask's bits are set; the tail loop carries the same test on through the last pixels.
TRV_AVX2 bool texelPlanesAVX2(const uint8_t* px, int n, float* const* planes) {
    __m256i all = _mm256_set1_epi32(-1);
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(px + 4 * x));
        all = _mm256_and_si256(all, p);
        _mm256_storeu_ps(planes[0] + x, channel(p, 0));
        _mm256_storeu_ps(planes[1] + x, channel(p, 8));
        _mm256_storeu_ps(planes[2] + x, channel(p, 16));
    }
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xff000000u));
    bool opaque = _mm256_testc_si256(all, alpha) != 0;
    for (; x < n; ++x) {
        for (int c = 0; c < 3; ++c) planes[c][x] = texelValue(px[4 * x + c]);
        opaque = opaque && px[4 * x + A] == 255;
    }
    return opaque;
}

// For a pair of taps, the colour distance from p to q equals that from q to p, so one weight per
// column serves both taps of the pair; the three planes hold no alpha, which suits opaque rows
// only.
TRV_AVX2 void pairWeightsAVX2(const float* const* p, const float* const* q, float weight, float factor, int n, float* w) {
    const __m256 one = _mm256_set1_ps(1.0f), vFactor = _mm256_set1_ps(factor), vWeight = _mm256_set1_ps(weight);
    for (int x = 0; x + 8 <= n; x += 8) {
        const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(q[0] + x), _mm256_loadu_ps(p[0] + x));
        const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(q[1] + x), _mm256_loadu_ps(p[1] + x));
        const __m256 d2 = _mm256_sub_ps(_mm256_loadu_ps(q[2] + x), _mm256_loadu_ps(p[2] + x));
        __m256 sum = _mm256_add_ps(_mm256_mul_ps(d0, d0), _mm256_mul_ps(d1, d1));
        sum = _mm256_add_ps(sum, _mm256_mul_ps(d2, d2));
        const __m256 distance = _mm256_mul_ps(_mm256_sqrt_ps(sum), vFactor);
        _mm256_storeu_ps(w + x, _mm256_mul_ps(vWeight, _mm256_sub_ps(one, _mm256_min_ps(distance, one))));
    }
}

// kCount taps (count when 0). The pointers are copied first: the bytes stored could be any of
// them for all the compiler knows, which would have it read them again for every eight.
template <int kCount>
TRV_AVX2 void pairedMeanAVX2(const float* const* taps, const float* const* tapWeights, int count, int centre,
                             float centreWeight, int n, uint8_t* out) {
    // taps holds three planes per tap (taps[3k + ch]) and tapWeights one weight plane per tap; the
    // centre's weight is a single value. The local arrays hold up to 32 taps.
    if constexpr (kCount > 0) count = kCount;
    const float* planes[3 * 32];
    const float* weights[32];
    int others = 0;
    for (int k = 0; k < count; ++k) {
        if (k == centre) continue;
        for (int ch = 0; ch < 3; ++ch) planes[3 * others + ch] = taps[3 * k + ch];
        weights[others++] = tapWeights[k];
    }
    const float* c[3] = {taps[3 * centre], taps[3 * centre + 1], taps[3 * centre + 2]};
    const __m256 wc = _mm256_set1_ps(centreWeight);
    // Alpha is written as 255: the paired path runs only on rows that texelPlanes found opaque.
    const __m256i alpha = _mm256_set1_epi32(255);
    for (int x = 0; x + 8 <= n; x += 8) {
        __m256 total = wc;
        __m256 o0 = _mm256_mul_ps(_mm256_loadu_ps(c[0] + x), wc), o1 = _mm256_mul_ps(_mm256_loadu_ps(c[1] + x), wc),
               o2 = _mm256_mul_ps(_mm256_loadu_ps(c[2] + x), wc);
        // The taps in order with the centre left out, as bilateralSpan sums them.
        for (int k = 0; k < count - 1; ++k) {
            const __m256 w = _mm256_loadu_ps(weights[k] + x);
            total = _mm256_add_ps(total, w);
            o0 = _mm256_add_ps(o0, _mm256_mul_ps(_mm256_loadu_ps(planes[3 * k] + x), w));
            o1 = _mm256_add_ps(o1, _mm256_mul_ps(_mm256_loadu_ps(planes[3 * k + 1] + x), w));
            o2 = _mm256_add_ps(o2, _mm256_mul_ps(_mm256_loadu_ps(planes[3 * k + 2] + x), w));
        }
        const __m256i result = pack(unitBytesOf(_mm256_div_ps(o0, total)), unitBytesOf(_mm256_div_ps(o1, total)),
                                    unitBytesOf(_mm256_div_ps(o2, total)), alpha);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x), result);
    }
}

#define TRV_VBMI __attribute__((target("avx512f,avx512bw,avx512vbmi")))

// One 256-entry table serves blue, green and red alike, sixteen pixels at a time; the return value
// is how many pixels were done.
TRV_VBMI int tableVBMI(const uint8_t* table, uint8_t* px, int n) {
    const __m512i t0 = _mm512_loadu_si512(table), t1 = _mm512_loadu_si512(table + 64);
    const __m512i t2 = _mm512_loadu_si512(table + 128), t3 = _mm512_loadu_si512(table + 192);
    // 0x7 in each nibble selects bytes 0, 1 and 2 of every four, so the masked store leaves each
    // alpha byte untouched.
    const __mmask64 colour = 0x7777777777777777ull;  // B, G, R of each pixel
    int x = 0;
    for (; x + 16 <= n; x += 16) {
        const __m512i v = _mm512_loadu_si512(px + 4 * x);
        // Each permute reads 128 entries by the low seven bits; the top bit picks the half.
        const __m512i looked = _mm512_mask_blend_epi8(_mm512_movepi8_mask(v), _mm512_permutex2var_epi8(t0, v, t1),
                                                      _mm512_permutex2var_epi8(t2, v, t3));
        // Only the colour bytes are written back, in place.
        _mm512_mask_storeu_epi8(px + 4 * x, colour, looked);
    }
    return x;
}

}  // namespace

// The first flag holds when all three luma coefficients round to exactly 1 at half precision; the
// second when U's share of red (m[3]) and V's share of blue (m[8]) round to 0. The kernels
// multiply by the rounded values, so the test must be made on those values too.
ConversionShape conversionShape(const float* m) {
    return {halfPrecision(m[0]) == 1.0f && halfPrecision(m[1]) == 1.0f && halfPrecision(m[2]) == 1.0f,
            halfPrecision(m[3]) == 0.0f && halfPrecision(m[8]) == 0.0f};
}

bool hasByteTables() {
    // A function-local static, initialised once and thread-safely under C++11, so the processor is
    // queried only once.
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512vbmi");
    return has;
}

bool hasAVX2() {
    // The copies round to half floats with F16C, which every AVX2 processor has; checked all the same.
    static const bool has = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        // F16C is bit_F16C of ECX in CPUID leaf 1.
        return __builtin_cpu_supports("avx2") && __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C) != 0;
    }();
    return has;
}

// ---- plain loops (and the tails the AVX2 copies leave) ----

void bilateralSpanPlain(const uint8_t* const* taps, const float* weights, int count, int centre, float factor, int n,
                        uint8_t* out) {
    // Here alpha always takes part in the distance; the AVX2 copy leaves it out only where every
    // alpha is equal, which gives the same bytes.
    for (int x = 0; x < n; ++x) {
        const uint8_t* cp = taps[centre] + 4 * x;
        float c[4];
        for (int ch = 0; ch < 4; ++ch) c[ch] = texelValue(cp[ch]);
        const float wc = weights[centre];
        float total = wc;
        float o[4] = {c[0] * wc, c[1] * wc, c[2] * wc, c[3] * wc};
        for (int k = 0; k < count; ++k) {
            if (k == centre) continue;
            const uint8_t* sp = taps[k] + 4 * x;
            float v[4];
            for (int ch = 0; ch < 4; ++ch) v[ch] = texelValue(sp[ch]);
            const float d0 = v[0] - c[0], d1 = v[1] - c[1], d2 = v[2] - c[2], d3 = v[3] - c[3];
            const float distance = std::sqrt(d0 * d0 + d1 * d1 + d2 * d2 + d3 * d3) * factor;
            const float w = weights[k] * (1.0f - std::min(distance, 1.0f));
            total += w;
            for (int ch = 0; ch < 4; ++ch) o[ch] += v[ch] * w;
        }
        for (int ch = 0; ch < 4; ++ch) out[4 * x + ch] = unitByte(o[ch] / total);
    }
}

void lookupSpanPlain(const uint32_t* nodes, float weight, uint8_t* px, int n) {
    for (int x = 0; x < n; ++x, px += 4) {
        // Each axis value is read before any byte of the pixel is rewritten, so writing red below
        // cannot change green's or blue's node.
        const int ar = kAxis.nodeAndFraction[px[R]], ag = kAxis.nodeAndFraction[px[G]], ab = kAxis.nodeAndFraction[px[B]];
        const int r0 = ar & 0xff, fr = ar >> 8, g0 = ag & 0xff, fg = ag >> 8, b0 = ab & 0xff;
        const float fb = kAxis.blueFraction[px[B]];
        // Clamping at 63 repeats the edge node; lookupBlocks stores the same clamped corners, so
        // the AVX2 read matches.
        const int r1 = std::min(r0 + 1, 63), g1 = std::min(g0 + 1, 63);
        // With fb zero the upper tile weighs nothing, so b1 stays at b0 and no read goes past tile
        // 63.
        const int b1 = fb > 0.0f ? std::min(b0 + 1, 63) : b0;
        auto node = [&](int b, int g, int r) { return nodes[(b * 64 + g) * 64 + r]; };
        const uint32_t corners[8] = {node(b0, g0, r0), node(b0, g0, r1), node(b0, g1, r0), node(b0, g1, r1),
                                     node(b1, g0, r0), node(b1, g0, r1), node(b1, g1, r0), node(b1, g1, r1)};
        // Ordered R, G, B to match the nodes' packing, where channel 0 is red.
        uint8_t* out[3] = {&px[R], &px[G], &px[B]};
        for (int c = 0; c < 3; ++c) {
            auto at = [&](int i) { return static_cast<int>((corners[i] >> (8 * c)) & 0xff); };
            const int low = lerp8(lerp8(at(0), at(1), fr), lerp8(at(2), at(3), fr), fg);
            const int high = lerp8(lerp8(at(4), at(5), fr), lerp8(at(6), at(7), fr), fg);
            const float l = texelValue(static_cast<uint8_t>(low)), h = texelValue(static_cast<uint8_t>(high));
            const float graded = l + (h - l) * fb;
            const float in = texelValue(*out[c]);
            *out[c] = unitByte(in + (graded - in) * weight);
        }
    }
}

void convertSpanPlain(const uint8_t* luma, const float* u, const float* v, const float* m, float yOffset, int n,
                      uint8_t* out) {
    float hm[9];
    for (int i = 0; i < 9; ++i) hm[i] = halfPrecision(m[i]);
    for (int x = 0; x < n; ++x) {
        const float l = halfPrecision(texelValue(luma[x]) - yOffset);
        auto row = [&](int i) {
            // Rounded to half precision after each product and each sum, in the same order as
            // matrixRow.
            return halfPrecision(halfPrecision(halfPrecision(hm[i] * l) + halfPrecision(hm[i + 3] * u[x])) +
                                 halfPrecision(hm[i + 6] * v[x]));
        };
        const float r = row(0), g = row(1), b = row(2);
        out[4 * x + B] = unitByte(b);
        out[4 * x + G] = unitByte(g);
        out[4 * x + R] = unitByte(r);
        out[4 * x + A] = 255;
    }
}

namespace {

void chromaAlongPairs(const uint8_t* row, int cw, int16_t* out, int from, int to) {
    // The same mix as lerpInts: a = 0, b = 100, w = 192 gives (19200 + 128) >> 8 = 75.
    const auto lerp = [](int a, int b, int w) { return static_cast<int16_t>(a + ((w * (b - a) + 128) >> 8)); };
    int16_t* planes[2] = {out, out + 2 * static_cast<size_t>(cw)};
    for (int n = from; n < to; ++n) {
        // Neighbours clamp at pairs 0 and cw - 1, so pair 0's even site is lerp(row 0, row 0) =
        // row 0.
        const size_t before = 2 * static_cast<size_t>(std::max(n - 1, 0)), at = 2 * static_cast<size_t>(n);
        const size_t after = 2 * static_cast<size_t>(std::min(n + 1, cw - 1));
        for (size_t c = 0; c < 2; ++c) {
            planes[c][at] = lerp(row[before + c], row[at + c], 192);
            planes[c][at + 1] = lerp(row[at + c], row[after + c], 64);
        }
    }
}

}  // namespace

// The whole row through the scalar loop, edge pairs included.
void chromaAlongSpanPlain(const uint8_t* row, int cw, int16_t* out) { chromaAlongPairs(row, cw, out, 0, cw); }

void centredChromaSpanPlain(const int16_t* upper, const int16_t* lower, int w, int n, float* out) {
    for (int x = 0; x < n; ++x) {
        const int a = upper[x];
        // Centred as the program does it: a medium-precision difference.
        out[x] = halfPrecision(texelValue(static_cast<uint8_t>(a + ((w * (lower[x] - a) + 128) >> 8))) - 0.5f);
    }
}

// One table for blue, green and red; alpha is left as it is.
void tableSpanPlain(const uint8_t* table, uint8_t* px, int n) {
    for (int x = 0; x < n; ++x, px += 4) {
        px[B] = table[px[B]];
        px[G] = table[px[G]];
        px[R] = table[px[R]];
    }
}

void lookupBlocks(const uint32_t* nodes, uint32_t* blocks) {
    // Builds 65 tiles: tile 64 repeats tile 63, so that lookupAVX2's read of tile b0 + 1 stays
    // inside. `blocks` must hold 65 x 64 x 64 x 4 words.
    for (int b = 0; b <= 64; ++b) {
        const int tile = std::min(b, 63);
        for (int g = 0; g < 64; ++g) {
            // g + 1 and r + 1 clamp at 63, as in lookupSpanPlain.
            const int g1 = std::min(g + 1, 63);
            for (int r = 0; r < 64; ++r) {
                const int r1 = std::min(r + 1, 63);
                auto node = [&](int gg, int rr) { return nodes[(tile * 64 + gg) * 64 + rr]; };
                uint32_t* block = blocks + 4 * static_cast<size_t>((b * 64 + g) * 64 + r);
                block[0] = node(g, r);
                block[1] = node(g, r1);
                block[2] = node(g1, r);
                block[3] = node(g1, r1);
            }
        }
    }
}

// ---- dispatch ----
// The widest copy the processor has first, then the AVX2 one, then the plain loop for the rest.

void bilateralSpan(const uint8_t* const* taps, const float* weights, int count, int centre, float factor, int n,
                   uint8_t* out) {
    const int done = hasAVX2() ? bilateralAVX2(taps, weights, count, centre, factor, n, out) : 0;
    if (done == n) return;
    const uint8_t* rest[32];
    // The tap pointers are moved on past the done pixels; rest holds up to kMaxBilateralTaps of
    // them.
    for (int k = 0; k < count && k < 32; ++k) rest[k] = taps[k] + 4 * done;
    bilateralSpanPlain(rest, weights, std::min(count, 32), centre, factor, n - done, out + 4 * done);
}

void lookupSpanAVX2(const uint32_t* nodes, const uint32_t* blocks, float weight, uint8_t* px, int n) {
    const int done = hasAVX2() ? lookupAVX2(blocks, weight, px, n) : 0;
    // The AVX2 copy reads the four-corner blocks, while the plain tail reads the nodes themselves.
    lookupSpanPlain(nodes, weight, px + 4 * done, n - done);
}

void lookupSpan(const uint32_t* nodes, const uint32_t* blocks, float weight, uint8_t* px, int n) {
    // Whatever wide::lookup leaves goes to the AVX2 step and then to the plain loop.
    const int done = wide::available() ? wide::lookup(blocks, weight, px, n) : 0;
    lookupSpanAVX2(nodes, blocks, weight, px + 4 * done, n - done);
}

void convertSpanAVX2(const uint8_t* luma, const float* u, const float* v, const float* m, float yOffset, int n,
                     uint8_t* out) {
    const int done = hasAVX2() ? convertAVX2(luma, u, v, m, yOffset, n, out) : 0;
    convertSpanPlain(luma + done, u + done, v + done, m, yOffset, n - done, out + 4 * done);
}

void convertSpan(const uint8_t* luma, const float* u, const float* v, const float* m, float yOffset, int n, uint8_t* out) {
    // The same chain for the conversion: the wide copy, then AVX2, then the plain loop, each
    // starting where the one before stopped.
    const int done = wide::available() ? wide::convert(luma, u, v, m, yOffset, n, out) : 0;
    convertSpanAVX2(luma + done, u + done, v + done, m, yOffset, n - done, out + 4 * done);
}

void centredChromaSpanAVX2(const int16_t* upper, const int16_t* lower, int w, int n, float* out) {
    const int done = hasAVX2() ? centredChromaAVX2(upper, lower, w, n, out) : 0;
    centredChromaSpanPlain(upper + done, lower + done, w, n - done, out + done);
}

void centredChromaSpan(const int16_t* upper, const int16_t* lower, int w, int n, float* out) {
    const int done = wide::available() ? wide::centredChroma(upper, lower, w, n, out) : 0;
    // The same chain for the centred chroma.
    centredChromaSpanAVX2(upper + done, lower + done, w, n - done, out + done);
}

// Returns whether every pixel of the span has alpha 255, which the paired bilateral needs.
bool texelPlanes(const uint8_t* px, int n, float* const* planes) { return texelPlanesAVX2(px, n, planes); }

void pairWeights(const float* const* p, const float* const* q, float weight, float factor, int n, float* w) {
    pairWeightsAVX2(p, q, weight, factor, n, w);
}

// Sixteen at a time gained nothing here.
void pairedMean(const float* const* taps, const float* const* tapWeights, int count, int centre, float centreWeight,
                int n, uint8_t* out) {
    // The light bilateral's five taps and the skin's nine unrolled.
    if (count == 5) return pairedMeanAVX2<5>(taps, tapWeights, count, centre, centreWeight, n, out);
    if (count == 9) return pairedMeanAVX2<9>(taps, tapWeights, count, centre, centreWeight, n, out);
    pairedMeanAVX2<0>(taps, tapWeights, count, centre, centreWeight, n, out);
}

void tableSpan(const uint8_t* table, uint8_t* px, int n) {
    // The VBMI copy takes groups of sixteen pixels; the plain loop finishes the rest.
    const int done = hasByteTables() ? tableVBMI(table, px, n) : 0;
    tableSpanPlain(table, px + 4 * done, n - done);
}

void chromaAlongSpan(const uint8_t* row, int cw, int16_t* out) {
    // Without AVX2, or in very short rows, the scalar loop takes the whole row.
    if (!hasAVX2() || cw < 6) {
        chromaAlongPairs(row, cw, out, 0, cw);
        return;
    }
    // Pair 0 goes through the scalar loop for its clamped left neighbour, then the AVX2 loop runs
    // from pair 1, and the scalar loop finishes from the pair it stopped at.
    chromaAlongPairs(row, cw, out, 0, 1);
    chromaAlongPairs(row, cw, out, chromaAlongAVX2(row, cw, out), cw);
}

}  // namespace trvcpu
