#include "Platform/AVFoundation/BilinearPlaneScaler.h"

#include <immintrin.h>
#include <libyuv/cpu_id.h>
#include <libyuv/row.h>
#include <libyuv/scale.h>
#include <libyuv/scale_row.h>

#include <cstddef>

namespace {

bool hasAVX2() {
    static const bool has = libyuv::TestCpuFlag(libyuv::kCpuHasAVX2) != 0;
    return has;
}

// libyuv's blend of two samples at a 7-bit fraction (its SSSE3 column pass and its C code agree).
inline uint8_t blend(int a, int b, int f) { return static_cast<uint8_t>((a * (128 - f) + b * f + 64) >> 7); }

// Eight pixels from one window, in the SSSE3 pass's own steps: samples made signed, weighted,
// offset back, shifted and packed.
__attribute__((target("avx2"))) inline void eightPixels(const uint8_t* window, const uint8_t* shuffle,
                                                        const uint8_t* weights, uint8_t* out) {
    const __m128i samples = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(window)),
                                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(shuffle)));
    const __m128i signedSamples = _mm_xor_si128(samples, _mm_set1_epi8(static_cast<char>(0x80)));
    const __m128i sums = _mm_maddubs_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(weights)), signedSamples);
    const __m128i values = _mm_srli_epi16(_mm_add_epi16(sums, _mm_set1_epi16(0x4040)), 7);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(values, values));
}

}  // namespace

bool BilinearPlaneScaler::takesOwnRoad(int srcWidth, int srcHeight, int dstWidth, int dstHeight) {
    // ScalePlane's bilinear upscale (ScalePlaneBilinearUp): both sides larger, not its 2x road,
    // not its 64-bit column pass.
    return hasAVX2() && srcWidth >= 2 && srcHeight >= 2 && srcWidth < 32768 && dstWidth > srcWidth &&
           dstHeight > srcHeight && (dstWidth + 1) / 2 != srcWidth && (dstHeight + 1) / 2 != srcHeight;
}

void BilinearPlaneScaler::prepare(int srcWidth, int dstWidth, int x, int dx) {
    if (srcWidth == srcWidth_ && dstWidth == dstWidth_ && x == x_ && dx == dx_) return;
    srcWidth_ = srcWidth;
    dstWidth_ = dstWidth;
    x_ = x;
    dx_ = dx;
    groups_.assign(static_cast<size_t>((dstWidth + 7) / 8), Group{});
    for (size_t g = 0; g < groups_.size(); ++g) {
        Group& group = groups_[g];
        const int first = static_cast<int>(g) * 8;
        if (first + 8 > dstWidth) break;  // a part group: pixel by pixel
        const int base = (x + first * dx) >> 16;
        // The window must hold both samples of every pixel and stay inside the row.
        if (((x + (first + 7) * dx) >> 16) + 1 - base > 15 || base + 16 > srcWidth) continue;
        group.base = base;
        for (int k = 0; k < 8; ++k) {
            const int position = x + (first + k) * dx;
            const int f = (position >> 9) & 0x7f;
            group.shuffle[2 * k] = static_cast<uint8_t>((position >> 16) - base);
            group.shuffle[2 * k + 1] = static_cast<uint8_t>((position >> 16) + 1 - base);
            group.weights[2 * k] = static_cast<uint8_t>(128 - f);
            group.weights[2 * k + 1] = static_cast<uint8_t>(f);
        }
    }
}

// Only reached with AVX2 (takesOwnRoad): the group step inlines here.
__attribute__((target("avx2"))) void BilinearPlaneScaler::columns(uint8_t* out, const uint8_t* row) const {
    for (size_t g = 0; g < groups_.size(); ++g) {
        const Group& group = groups_[g];
        const int first = static_cast<int>(g) * 8;
        if (group.base >= 0) {
            eightPixels(row + group.base, group.shuffle, group.weights, out + first);
            continue;
        }
        // As libyuv: the right sample is read even at a fraction of 0.
        for (int j = first; j < first + 8 && j < dstWidth_; ++j) {
            const int position = x_ + j * dx_;
            const int xi = position >> 16;
            out[j] = blend(row[xi], row[xi + 1], (position >> 9) & 0x7f);
        }
    }
}

void BilinearPlaneScaler::scale(const uint8_t* src, int srcStride, int srcWidth, int srcHeight, uint8_t* dst,
                                int dstStride, int dstWidth, int dstHeight) {
    if (!takesOwnRoad(srcWidth, srcHeight, dstWidth, dstHeight)) {
        libyuv::ScalePlane(src, srcStride, srcWidth, srcHeight, dst, dstStride, dstWidth, dstHeight,
                           libyuv::kFilterBilinear);
        return;
    }
    // ScalePlaneBilinearUp's walk: each source row scaled along once, two kept, and every
    // output row interpolated between them at its 8-bit fraction.
    int x = 0, y = 0, dx = 0, dy = 0;
    libyuv::ScaleSlope(srcWidth, srcHeight, dstWidth, dstHeight, libyuv::kFilterBilinear, &x, &y, &dx, &dy);
    prepare(srcWidth, dstWidth, x, dx);
    const auto interpolate = (dstWidth & 31) == 0 ? libyuv::InterpolateRow_AVX2 : libyuv::InterpolateRow_Any_AVX2;
    const int maxY = (srcHeight - 1) << 16;
    if (y > maxY) y = maxY;
    int yi = y >> 16;
    const uint8_t* source = src + static_cast<ptrdiff_t>(yi) * srcStride;
    const int rowSize = (dstWidth + 31) & ~31;
    rows_.resize(static_cast<size_t>(rowSize) * 2);
    uint8_t* rowPointer = rows_.data();
    ptrdiff_t rowStride = rowSize;
    int lastY = yi;
    columns(rowPointer, source);
    if (srcHeight > 1) source += srcStride;
    columns(rowPointer + rowStride, source);
    if (srcHeight > 2) source += srcStride;
    for (int j = 0; j < dstHeight; ++j) {
        yi = y >> 16;
        if (yi != lastY) {
            if (y > maxY) {
                y = maxY;
                yi = y >> 16;
                source = src + static_cast<ptrdiff_t>(yi) * srcStride;
            }
            if (yi != lastY) {
                columns(rowPointer, source);
                rowPointer += rowStride;
                rowStride = -rowStride;
                lastY = yi;
                if (y + 65536 < maxY) source += srcStride;
            }
        }
        interpolate(dst, rowPointer, rowStride, dstWidth, (y >> 8) & 255);
        dst += dstStride;
        y += dy;
    }
}
