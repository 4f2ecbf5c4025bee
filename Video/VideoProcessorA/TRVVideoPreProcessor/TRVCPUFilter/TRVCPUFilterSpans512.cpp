/*
 * Runs the CPU filter's row kernels sixteen pixels per step with AVX-512. The kernels are a colour
 * look-up that reads a table of four-corner blocks with 64 cells per axis and blends its result
 * into each pixel, a conversion from luma bytes and float chroma through a 3x3 matrix into BGRA
 * bytes, and a vertical blend of two chroma rows. Each public kernel handles only whole groups of
 * sixteen and returns how many pixels it did, so the caller finishes the tail. Shared helpers turn
 * bytes into texels and back, round through half floats and pack channels. available() must answer
 * true before any kernel is called.
 */
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVCPUFilter/TRVCPUFilterSpans512.h"

// gcc 12 takes the AVX-512 intrinsics' deliberately undefined pass-through operands for
// uninitialised variables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVCPUFilter/TRVCPUFilterSpans.h"

// Lets each marked function use AVX-512 F, BW, DQ and VL instructions whatever the file's own
// target flags; running one on a processor without them faults, which available() guards against.
#define TRV_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl")))

namespace trvcpu::wide {

namespace {

// Sixteen bytes read as texels (texelValue).
TRV_AVX512 inline __m512 texels(__m512i bytes) {
    // Scales each 32-bit byte value to 0 .. 1 (255 gives 1.0, 51 gives 0.2), then ands the float's
    // bits with kTexelMask.
    const __m512 unit = _mm512_mul_ps(_mm512_cvtepi32_ps(bytes), _mm512_set1_ps(1.0f / 255.0f));
    return _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(unit), _mm512_set1_epi32(static_cast<int>(kTexelMask))));
}

// halfPrecision for sixteen floats: through half floats and back.
TRV_AVX512 inline __m512 halves(__m512 v) { return _mm512_cvtph_ps(_mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT)); }

// Extracts one byte of each packed 32-bit pixel, zero-extended: shift 0 gives blue, 8 green, 16
// red and 24 alpha, the order pack() writes.
TRV_AVX512 inline __m512i byteOf(__m512i pixels, int shift) {
    return _mm512_and_si512(_mm512_srli_epi32(pixels, static_cast<unsigned>(shift)), _mm512_set1_epi32(0xff));
}

TRV_AVX512 inline __m512 channel(__m512i pixels, int shift) { return texels(byteOf(pixels, shift)); }

TRV_AVX512 inline __m512i unitBytesOf(__m512 v) {
    const __m512 clamped = _mm512_min_ps(_mm512_max_ps(v, _mm512_setzero_ps()), _mm512_set1_ps(1.0f));
    return _mm512_cvttps_epi32(_mm512_add_ps(_mm512_mul_ps(clamped, _mm512_set1_ps(255.0f)), _mm512_set1_ps(0.5f)));
}

// Each input must already lie in 0 .. 255, or it spills into the neighbouring channel's byte.
TRV_AVX512 inline __m512i pack(__m512i b, __m512i g, __m512i r, __m512i a) {
    return _mm512_or_si512(_mm512_or_si512(b, _mm512_slli_epi32(g, 8)),
                           _mm512_or_si512(_mm512_slli_epi32(r, 16), _mm512_slli_epi32(a, 24)));
}

// ---- look-up ----

// a + ((f x (b - a) + 128) >> 8) on words, which is (a x (256 - f) + b x f + 128) >> 8: the
// rounding multiply gives (x y + 2^14) >> 15, and with x = (b - a) x 128 (within 16 bits for
// bytes) that is (f (b - a) + 128) >> 8.
TRV_AVX512 inline __m512i lerpWords(__m512i a, __m512i b, __m512i f) {
    // Worked: a = 10, b = 20, f = 128 gives (20 - 10) << 7 = 1280, then (1280 x 128 + 16384) >> 15
    // = 5, so 15. The weights here stay in 0 .. 255, so the product cannot overflow.
    return _mm512_add_epi16(a, _mm512_mulhrs_epi16(_mm512_slli_epi16(_mm512_sub_epi16(b, a), 7), f));
}

// As the AVX2 copy: per 128-bit lane, half of its four pixels' corners as words and each pixel's
// weight in its four words in the same order.
TRV_AVX512 inline __m512i wordsOf(__m512i nodes, bool high) {
    // high picks bytes 8 .. 15 of each 128-bit lane, which are its third and fourth pixels;
    // otherwise bytes 0 .. 7. Either way they are widened to words.
    const __m512i zero = _mm512_setzero_si512();
    return high ? _mm512_unpackhi_epi8(nodes, zero) : _mm512_unpacklo_epi8(nodes, zero);
}
TRV_AVX512 inline __m512i weightWords(__m512i f, bool high) {
    // Copies each pixel's weight into both words of its dword. Unpacking that dword with itself
    // then gives four equal words per pixel, lined up with the four channel words wordsOf gives.
    const __m512i pairs = _mm512_or_si512(f, _mm512_slli_epi32(f, 16));
    return high ? _mm512_unpackhi_epi32(pairs, pairs) : _mm512_unpacklo_epi32(pairs, pairs);
}

// Each pixel's weight in words, in the order wordsOf gives its corners: for the low half of each
// lane and the high one.
struct WeightWords {
    // Index 0 serves each lane's low two pixels, index 1 its high two.
    __m512i r[2], g[2];
};
TRV_AVX512 inline WeightWords weightWordsOf(__m512i fr, __m512i fg) {
    return {{weightWords(fr, false), weightWords(fr, true)}, {weightWords(fg, false), weightWords(fg, true)}};
}

// Bilinear read of one table slice in 8-bit fixed point. Corners 0 and 1 are blended by the red
// weight, and so are 2 and 3. The two results are then blended by the green weight.
TRV_AVX512 inline __m512i tileRead(const __m512i* corners, const WeightWords& w) {
    __m512i parts[2];
    for (int h = 0; h < 2; ++h) {
        const bool high = h == 1;
        const __m512i top = lerpWords(wordsOf(corners[0], high), wordsOf(corners[1], high), w.r[h]);
        const __m512i bottom = lerpWords(wordsOf(corners[2], high), wordsOf(corners[3], high), w.r[h]);
        parts[h] = lerpWords(top, bottom, w.g[h]);
    }
    // Packing the low and high halves back to bytes per lane restores pixel order 0, 1, 2, 3 in
    // each lane; the values stay in 0 .. 255, so saturation never clips.
    return _mm512_packus_epi16(parts[0], parts[1]);
}

// Pixels i, i + 4, i + 8, i + 12's blocks, one a lane.
TRV_AVX512 inline __m512i blockQuad(const uint32_t* blocks, const int* at, int i) {
    auto block = [blocks, at](int j) {
        // Each block is four 32-bit texels starting at blocks + 4 x index.
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 4 * static_cast<ptrdiff_t>(at[j])));
    };
    __m512i v = _mm512_castsi128_si512(block(i));
    v = _mm512_inserti32x4(v, block(i + 4), 1);
    v = _mm512_inserti32x4(v, block(i + 8), 2);
    return _mm512_inserti32x4(v, block(i + 12), 3);
}

// Corner k of pixels 0 .. 15 in corners[k], in order.
TRV_AVX512 inline void cornersOf(const uint32_t* blocks, const int* at, __m512i* corners) {
    const __m512i p0 = blockQuad(blocks, at, 0), p1 = blockQuad(blocks, at, 1);
    const __m512i p2 = blockQuad(blocks, at, 2), p3 = blockQuad(blocks, at, 3);
    // Does a 4x4 transpose per lane. Lane L of p0 .. p3 holds the blocks of pixels 4L .. 4L + 3,
    // and the unpacks regroup them so that lane L of corners[k] is corner k of those pixels. That
    // matches the pixel order of fr and fg.
    const __m512i t0 = _mm512_unpacklo_epi32(p0, p1), t1 = _mm512_unpackhi_epi32(p0, p1);
    const __m512i t2 = _mm512_unpacklo_epi32(p2, p3), t3 = _mm512_unpackhi_epi32(p2, p3);
    corners[0] = _mm512_unpacklo_epi64(t0, t2);
    corners[1] = _mm512_unpackhi_epi64(t0, t2);
    corners[2] = _mm512_unpacklo_epi64(t1, t3);
    corners[3] = _mm512_unpackhi_epi64(t1, t3);
}

}  // namespace

namespace {

// kUnitWeight: a weight in 0 .. 1, where the blend of two values in 0 .. 1 stays in 0 .. 1 (each
// step rounds towards neither end past its operands), so the clamp before the byte changes nothing.
template <bool kUnitWeight>
TRV_AVX512 int lookupWeighted(const uint32_t* blocks, float weight, uint8_t* px, int n) {
    const __m512 vWeight = _mm512_set1_ps(weight);
    const __m512 v63 = _mm512_set1_ps(63.0f), v256 = _mm512_set1_ps(256.0f);
    const __m512 v255 = _mm512_set1_ps(255.0f), half = _mm512_set1_ps(0.5f);
    // One step of the blue index adds 4096 blocks of four words, so blocks + kTile is the slice
    // one blue step up.
    constexpr ptrdiff_t kTile = 64 * 64 * 4;
    // Aligned because _mm512_store_si512 requires a 64-byte address.
    alignas(64) int at[16];
    int x = 0;
    for (; x + 16 <= n; x += 16) {
        const __m512i raw = _mm512_loadu_si512(px + 4 * x);
        const __m512 tB = channel(raw, 0), tG = channel(raw, 8), tR = channel(raw, 16);
        // Maps each texel to table coordinates 0 .. 63. For example, 0.5 gives 31.5: cell 31 with
        // fraction 0.5, which is 128 as an 8-bit red or green weight. The blue fraction stays
        // float.
        const __m512 atR = _mm512_mul_ps(tR, v63), atG = _mm512_mul_ps(tG, v63), atB = _mm512_mul_ps(tB, v63);
        const __m512 belowR = _mm512_floor_ps(atR), belowG = _mm512_floor_ps(atG), belowB = _mm512_floor_ps(atB);
        const __m512i r0 = _mm512_cvttps_epi32(belowR), g0 = _mm512_cvttps_epi32(belowG), b0 = _mm512_cvttps_epi32(belowB);
        const __m512i fr = _mm512_cvttps_epi32(_mm512_mul_ps(_mm512_sub_ps(atR, belowR), v256));
        const __m512i fg = _mm512_cvttps_epi32(_mm512_mul_ps(_mm512_sub_ps(atG, belowG), v256));
        const __m512 fb = _mm512_sub_ps(atB, belowB);
        // Block index = b x 4096 + g x 64 + r.
        const __m512i index = _mm512_add_epi32(_mm512_add_epi32(_mm512_slli_epi32(b0, 12), _mm512_slli_epi32(g0, 6)), r0);
        _mm512_store_si512(at, index);
        __m512i corners[8];
        cornersOf(blocks, at, corners);
        // Reads the slice at blue + 1, so corners 4 .. 7 form the upper tile.
        cornersOf(blocks + kTile, at, corners + 4);
        const WeightWords w = weightWordsOf(fr, fg);
        const __m512i low = tileRead(corners, w), high = tileRead(corners + 4, w);
        const __m512 inputs[3] = {tR, tG, tB};
        __m512i result[3];
        for (int c = 0; c < 3; ++c) {
            const __m512 l = channel(low, 8 * c), h = channel(high, 8 * c);
            // Blue is interpolated in float between the two tiles' bilinear results, and the
            // graded colour is then mixed with the input by weight.
            const __m512 graded = _mm512_add_ps(l, _mm512_mul_ps(_mm512_sub_ps(h, l), fb));
            const __m512 in = inputs[c];
            const __m512 blended = _mm512_add_ps(in, _mm512_mul_ps(_mm512_sub_ps(graded, in), vWeight));
            // A weight in 0 .. 1 keeps the mix in 0 .. 1, so the clamp is skipped; other weights
            // can overshoot and are clamped by unitBytesOf.
            result[c] = kUnitWeight ? _mm512_cvttps_epi32(_mm512_add_ps(_mm512_mul_ps(blended, v255), half)) : unitBytesOf(blended);
        }
        // result holds red, green and blue in that order. Alpha is the source's top byte,
        // unchanged, and needs no mask after the shift.
        _mm512_storeu_si512(px + 4 * x, pack(result[2], result[1], result[0], _mm512_srli_epi32(raw, 24)));
    }
    return x;
}

}  // namespace

int lookup(const uint32_t* blocks, float weight, uint8_t* px, int n) {
    // The instantiation is chosen once per call. A NaN weight fails both tests and takes the
    // clamping one.
    return weight >= 0.0f && weight <= 1.0f ? lookupWeighted<true>(blocks, weight, px, n)
                                           : lookupWeighted<false>(blocks, weight, px, n);
}

// ---- conversion ----

namespace {

template <bool kUnitLuma, bool kNoU, bool kNoV>
TRV_AVX512 inline __m512 matrixRow(__m512 ml, __m512 mu, __m512 mv, __m512 l, __m512 u, __m512 v) {
    // kUnitLuma starts the sum from luma alone, skipping its multiply; kNoU and kNoV drop the u or
    // v term. Every product and partial sum is rounded to half precision, in this fixed order.
    __m512 sum = kUnitLuma ? l : halves(_mm512_mul_ps(ml, l));
    if constexpr (!kNoU) sum = halves(_mm512_add_ps(sum, halves(_mm512_mul_ps(mu, u))));
    if constexpr (!kNoV) sum = halves(_mm512_add_ps(sum, halves(_mm512_mul_ps(mv, v))));
    return sum;
}

template <bool kUnitLuma, bool kStockZeros>
TRV_AVX512 int convertShaped(const uint8_t* luma, const float* u, const float* v, const float* m, float yOffset, int n,
                             uint8_t* out) {
    __m512 mm[9];
    // The coefficients are rounded once up front. m holds three columns of three, so row r uses
    // m[r], m[3 + r] and m[6 + r] for luma, u and v.
    for (int i = 0; i < 9; ++i) mm[i] = _mm512_set1_ps(halfPrecision(m[i]));
    const __m512 offset = _mm512_set1_ps(yOffset);
    const __m512i alpha = _mm512_set1_epi32(255);
    int x = 0;
    for (; x + 16 <= n; x += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(luma + x));
        // Sixteen luma bytes are widened, made texels, offset by yOffset and rounded to half. u
        // and v are loaded as floats as given.
        const __m512 l = halves(_mm512_sub_ps(texels(_mm512_cvtepu8_epi32(bytes)), offset));
        const __m512 uu = _mm512_loadu_ps(u + x), vv = _mm512_loadu_ps(v + x);
        // kStockZeros drops the u term from red and the v term from blue; green always keeps all
        // three terms.
        const __m512i red = unitBytesOf(matrixRow<kUnitLuma, kStockZeros, false>(mm[0], mm[3], mm[6], l, uu, vv));
        const __m512i green = unitBytesOf(matrixRow<kUnitLuma, false, false>(mm[1], mm[4], mm[7], l, uu, vv));
        const __m512i blue = unitBytesOf(matrixRow<kUnitLuma, false, kStockZeros>(mm[2], mm[5], mm[8], l, uu, vv));
        _mm512_storeu_si512(out + 4 * x, pack(blue, green, red, alpha));
    }
    return x;
}

}  // namespace

int convert(const uint8_t* luma, const float* u, const float* v, const float* m, float yOffset, int n, uint8_t* out) {
    // withConversionShape calls the lambda with two compile-time bool tags derived from m, so each
    // matrix shape runs its own instantiation.
    return withConversionShape(m, [&](auto unitLuma, auto stockZeros) {
        return convertShaped<decltype(unitLuma)::value, decltype(stockZeros)::value>(luma, u, v, m, yOffset, n, out);
    });
}

// Blends two rows of signed 16-bit chroma by w / 256 with rounding. For example, a = 100, b = 110,
// w = 64 gives (10 x 64 + 128) >> 8 = 3, so 103; the arithmetic shift floors negative steps. The
// result is made a texel, centred by subtracting 0.5 and rounded to half.
TRV_AVX512 int centredChroma(const int16_t* upper, const int16_t* lower, int w, int n, float* out) {
    const __m512i weight = _mm512_set1_epi32(w), round = _mm512_set1_epi32(128);
    const __m512 half = _mm512_set1_ps(0.5f);
    int x = 0;
    for (; x + 16 <= n; x += 16) {
        const __m512i a = _mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(upper + x)));
        const __m512i b = _mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(lower + x)));
        const __m512i step = _mm512_add_epi32(_mm512_mullo_epi32(_mm512_sub_epi32(b, a), weight), round);
        _mm512_storeu_ps(out + x, halves(_mm512_sub_ps(texels(_mm512_add_epi32(a, _mm512_srai_epi32(step, 8))), half)));
    }
    return x;
}

// Broadcasts its operands and uses the same 512-bit multiply and add as the kernels, so whether
// the build fuses them shows in this result.
TRV_AVX512 float productPlus(float a, float b, float c) {
    return _mm512_cvtss_f32(_mm512_add_ps(_mm512_mul_ps(_mm512_set1_ps(a), _mm512_set1_ps(b)), _mm512_set1_ps(c)));
}

bool available() {
    // Checked once and kept in a function-local static, which is initialised once even if the
    // first calls come from several threads. All four extensions TRV_AVX512 targets are required.
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
    return has;
}

}  // namespace trvcpu::wide
