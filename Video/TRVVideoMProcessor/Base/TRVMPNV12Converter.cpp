#include "Video/TRVVideoMProcessor/Base/TRVMPNV12Converter.h"

#include <immintrin.h>

#include <algorithm>

#include "Video/TRVVideoBasic/Common/TRVPixelBuffer.h"

namespace {

// The read-back shader's full-range BT.601 rows in 1/16384ths. libyuv's "J" matrix keeps chroma
// to 7 bits and lands two levels off on saturated colours: the pictures sent would change.
constexpr int kShift = 14;
constexpr int kYR = 4895, kYG = 9619, kYB = 1870;
constexpr int kUR = -2766, kUG = -5435, kUB = 8200;
constexpr int kVR = 8189, kVG = -6856, kVB = -1333;

// Memory order B, G, R, A.
inline uint8_t lumaOf(const uint8_t* p) {
    return static_cast<uint8_t>((kYR * p[2] + kYG * p[1] + kYB * p[0] + (1 << (kShift - 1))) >> kShift);
}

// A chroma value from sums of four pixels: the mean's level plus 127.5, rounded as the GPU
// rounds (to nearest).
inline uint8_t chromaOf(int kr, int kg, int kb, int r, int g, int b) {
    const int value = (kr * r + kg * g + kb * b + (128 << (kShift + 2))) >> (kShift + 2);
    return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

// Sixteen pixels a step, in the same integer sums as lumaOf and chromaOf (so the same bytes):
// each pixel's B, G, R products by 16-bit pairs; a block's chroma as the sum of its pixels'
// products, which equals the product of its sums.
#define TRV_AVX2 __attribute__((target("avx2")))

// Per pixel of eight (pixels 0 1 2 3 | 4 5 6 7): B x b + G x g + R x r.
TRV_AVX2 inline __m256i productsOf(__m256i low, __m256i high, __m256i weights) {
    return _mm256_hadd_epi32(_mm256_madd_epi16(low, weights), _mm256_madd_epi16(high, weights));
}

TRV_AVX2 inline __m256i weightsOf(int b, int g, int r) {
    // B, G, R, 0 as 16-bit words, two pixels to each 64 bits.
    const auto pair = static_cast<int32_t>((static_cast<uint32_t>(g) << 16) | (static_cast<uint32_t>(b) & 0xffffu));
    return _mm256_unpacklo_epi32(_mm256_set1_epi32(pair), _mm256_set1_epi32(r & 0xffff));
}

// Sixteen luma values (0..255, pixels 0-7 then 8-15) as bytes in order.
TRV_AVX2 inline void storeLuma(__m256i first, __m256i second, uint8_t* out) {
    const __m256i words = _mm256_packus_epi32(first, second);  // 0-3 8-11 | 4-7 12-15
    const __m256i bytes = _mm256_packus_epi16(words, words);
    const __m256i ordered = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 0, 0, 0, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(ordered));
}

// Eight blocks' chroma value from the sixteen column sums (top plus bottom, 16 bits per channel).
TRV_AVX2 inline __m256i chromaOfBlocks(const __m256i* sums, __m256i weights) {
    const __m256i first = productsOf(sums[0], sums[1], weights), second = productsOf(sums[2], sums[3], weights);
    const __m256i blocks = _mm256_permutevar8x32_epi32(_mm256_hadd_epi32(first, second),
                                                       _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7));
    const __m256i value = _mm256_srai_epi32(_mm256_add_epi32(blocks, _mm256_set1_epi32(128 << (kShift + 2))), kShift + 2);
    return _mm256_min_epi32(_mm256_max_epi32(value, _mm256_setzero_si256()), _mm256_set1_epi32(255));
}

// Eight pixels' luma (pixels 0-7 of `pixels`).
TRV_AVX2 inline __m256i lumaOfEight(__m256i pixels, __m256i weights) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i p = productsOf(_mm256_unpacklo_epi8(pixels, zero), _mm256_unpackhi_epi8(pixels, zero), weights);
    return _mm256_srai_epi32(_mm256_add_epi32(p, _mm256_set1_epi32(1 << (kShift - 1))), kShift);
}

TRV_AVX2 inline __m256i load32(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

// The pixels of a row pair up to the last whole sixteen; returns how many it did.
TRV_AVX2 int convertRowPairAVX2(const uint8_t* top, const uint8_t* bottom, int width, uint8_t* lumaTop,
                                uint8_t* lumaBottom, uint8_t* uv) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i wy = weightsOf(kYB, kYG, kYR), wu = weightsOf(kUB, kUG, kUR), wv = weightsOf(kVB, kVG, kVR);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m256i t0 = load32(top + 4 * x), t1 = load32(top + 4 * x + 32);
        const __m256i b0 = load32(bottom + 4 * x), b1 = load32(bottom + 4 * x + 32);
        storeLuma(lumaOfEight(t0, wy), lumaOfEight(t1, wy), lumaTop + x);
        if (lumaBottom) storeLuma(lumaOfEight(b0, wy), lumaOfEight(b1, wy), lumaBottom + x);
        // Each column's channel sums, top plus bottom (16 bits: at most 510).
        const __m256i sums[4] = {
            _mm256_add_epi16(_mm256_unpacklo_epi8(t0, zero), _mm256_unpacklo_epi8(b0, zero)),
            _mm256_add_epi16(_mm256_unpackhi_epi8(t0, zero), _mm256_unpackhi_epi8(b0, zero)),
            _mm256_add_epi16(_mm256_unpacklo_epi8(t1, zero), _mm256_unpacklo_epi8(b1, zero)),
            _mm256_add_epi16(_mm256_unpackhi_epi8(t1, zero), _mm256_unpackhi_epi8(b1, zero)),
        };
        // Cb, Cr byte pairs of the eight blocks.
        const __m256i pairs = _mm256_or_si256(chromaOfBlocks(sums, wu), _mm256_slli_epi32(chromaOfBlocks(sums, wv), 16));
        const __m256i bytes = _mm256_packus_epi16(pairs, pairs);  // blocks 0-3 | 4-7
        const __m256i ordered = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 1, 4, 5, 0, 0, 0, 0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + x), _mm256_castsi256_si128(ordered));
    }
    return x;
}

bool hasAVX2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

}  // namespace

CVPixelBufferRef TRVMPNV12Converter::takeBuffer(int width, int height, OSType format) {
    if (width <= 0 || height <= 0) return nullptr;
    if (!pool_ || width != poolWidth_ || height != poolHeight_ || format != poolFormat_) {
        pool_.reset();
        CVPixelBufferAttributes attributes;
        attributes.pixelFormatType = format;
        attributes.width = static_cast<size_t>(width);
        attributes.height = static_cast<size_t>(height);
        CVPixelBufferPoolAttributes poolAttributes;
        poolAttributes.maximumBufferAge = std::chrono::seconds(0);  // idle buffers wait for the next frame
        if (CVPixelBufferPoolCreate(&poolAttributes, &attributes, &pool_) != kCVReturnSuccess) {
            pool_.reset();
            return nullptr;
        }
        poolWidth_ = width;
        poolHeight_ = height;
        poolFormat_ = format;
    }
    CVPixelBufferRef out;
    CVPixelBufferPoolAuxAttributes aux;
    aux.allocationThreshold = kMaximumPixelBuffers;
    if (CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(pool_, &aux, &out) != kCVReturnSuccess) return nullptr;
    return out;
}

CVPixelBufferRef TRVMPNV12Converter::crop(const TRVPixelBuffer& picture) {
    const CVPixelBufferRef& source = picture.pixelBuffer();
    if (!source || !picture.hasValidGeometry()) return nullptr;
    const OSType format = CVPixelBufferGetPixelFormatType(source);
    const int x = static_cast<int>(picture.cropX()), y = static_cast<int>(picture.cropY());
    const int width = static_cast<int>(picture.cropWidth()), height = static_cast<int>(picture.cropHeight());
    if (converts(format)) return convertRect(source, x, y, width, height);
    if (format != kCVPixelFormatType_420YpCbCr8BiPlanarFullRange &&
        format != kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange) {
        return nullptr;
    }
    CVPixelBufferRef out = takeBuffer(width, height, format);
    if (!out) return nullptr;
    // At the crop's own size this is a copy of the rectangle's rows: no scratch is needed.
    TRVPixelBuffer cropped(source, width, height, width, height, x, y);
    cropped.cropAndScaleTo(out, nullptr);
    return out;
}

CVPixelBufferRef TRVMPNV12Converter::convert(const CVPixelBufferRef& picture) {
    if (!picture) return nullptr;
    return convertRect(picture, 0, 0, static_cast<int>(CVPixelBufferGetWidth(picture)),
                       static_cast<int>(CVPixelBufferGetHeight(picture)));
}

CVPixelBufferRef TRVMPNV12Converter::convertRect(const CVPixelBufferRef& picture, int originX, int originY, int width,
                                                 int height) {
    if (!picture || !converts(CVPixelBufferGetPixelFormatType(picture))) return nullptr;
    CVPixelBufferRef out = takeBuffer(width, height, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
    if (!out) return nullptr;
    if (CVPixelBufferLockBaseAddress(picture, kCVPixelBufferLock_ReadOnly) != kCVReturnSuccess) return nullptr;
    CVPixelBufferLockBaseAddress(out, 0);
    const size_t stride = CVPixelBufferGetBytesPerRow(picture);
    auto* base = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(picture));
    const uint8_t* bgra = base ? base + static_cast<size_t>(originY) * stride + static_cast<size_t>(originX) * 4 : nullptr;
    auto* luma = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(out, 0));
    auto* chroma = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(out, 1));
    const bool ok = bgra && luma && chroma;
    if (ok) {
        const size_t lumaStride = CVPixelBufferGetBytesPerRowOfPlane(out, 0);
        const size_t chromaStride = CVPixelBufferGetBytesPerRowOfPlane(out, 1);
        for (int y = 0; y < height; y += 2) {
            // The edge row or column of an odd size stands in for its missing neighbour, as the
            // read-back's clamped sampling does.
            const uint8_t* top = bgra + static_cast<size_t>(y) * stride;
            const uint8_t* bottom = y + 1 < height ? top + stride : top;
            uint8_t* lumaTop = luma + static_cast<size_t>(y) * lumaStride;
            uint8_t* lumaBottom = y + 1 < height ? lumaTop + lumaStride : nullptr;
            uint8_t* uv = chroma + static_cast<size_t>(y / 2) * chromaStride;
            const int done = hasAVX2() ? convertRowPairAVX2(top, bottom, width, lumaTop, lumaBottom, uv) : 0;
            for (int x = done; x < width; ++x) lumaTop[x] = lumaOf(top + 4 * x);
            if (lumaBottom) {
                for (int x = done; x < width; ++x) lumaBottom[x] = lumaOf(bottom + 4 * x);
            }
            for (int x = done; x < width; x += 2) {
                const int x1 = std::min(x + 1, width - 1);
                const uint8_t* a = top + 4 * x;
                const uint8_t* b = top + 4 * x1;
                const uint8_t* c = bottom + 4 * x;
                const uint8_t* d = bottom + 4 * x1;
                const int sb = a[0] + b[0] + c[0] + d[0], sg = a[1] + b[1] + c[1] + d[1], sr = a[2] + b[2] + c[2] + d[2];
                uv[x] = chromaOf(kUR, kUG, kUB, sr, sg, sb);
                uv[x + 1] = chromaOf(kVR, kVG, kVB, sr, sg, sb);
            }
        }
    }
    CVPixelBufferUnlockBaseAddress(out, 0);
    CVPixelBufferUnlockBaseAddress(picture, kCVPixelBufferLock_ReadOnly);
    return ok ? out : nullptr;
}
