/*
 * Converts 8-bit samples between video range and full range through two 256-entry tables, one for
 * luma and one for chroma. prepare fills both tables for one direction and remembers it, so
 * repeated calls with the same ranges cost nothing. applyLuma and applyChroma then look up each
 * sample.
 */
#include "Platform/AVFoundation/YUVRangeTable.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace {

uint8_t toByte(double value) { return static_cast<uint8_t>(std::clamp(std::lround(value), 0L, 255L)); }

}  // namespace

void YUVRangeTable::prepare(bool sourceFull, bool targetFull) {
    // 0 is video to full, 1 is full to video and 2 is unchanged, as in direction_; its initial -1
    // forces the first fill.
    const int direction = sourceFull == targetFull ? 2 : targetFull ? 0 : 1;
    if (direction == direction_) return;
    direction_ = direction;
    for (int i = 0; i < 256; ++i) {
        const auto index = static_cast<size_t>(i);
        switch (direction) {
        case 0:
            // Luma 16 maps to 0 and 235 to 255; values outside 16-235 are clamped by toByte.
            luma_[index] = toByte((i - 16) * 255.0 / 219.0);
            chroma_[index] = toByte((i - 128) * 255.0 / 224.0 + 128.0);
            break;
        case 1:
            // Full-range 0 maps to 16 and 255 maps to 235.
            luma_[index] = toByte(i * 219.0 / 255.0 + 16.0);
            chroma_[index] = toByte((i - 128) * 224.0 / 255.0 + 128.0);
            break;
        default:
            luma_[index] = chroma_[index] = static_cast<uint8_t>(i);
            break;
        }
    }
}

void YUVRangeTable::apply(const std::array<uint8_t, 256>& table, const uint8_t* source, int sourceStride,
                          uint8_t* target, int targetStride, int width, int height) {
    for (int row = 0; row < height; ++row) {
        const uint8_t* in = source + static_cast<ptrdiff_t>(row) * sourceStride;
        uint8_t* out = target + static_cast<ptrdiff_t>(row) * targetStride;
        for (int x = 0; x < width; ++x) out[x] = table[in[x]];
    }
}
