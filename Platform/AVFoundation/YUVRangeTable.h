#pragma once
// Moves 8-bit YCbCr samples between video range (luma 16-235, chroma 16-240) and full range
// (0-255) through a table per component. Internal to the capture stand-in.

#include <array>
#include <cstdint>

class YUVRangeTable {
public:
    // Fills the tables for one direction; a no-op when they already hold it.
    void prepare(bool sourceFull, bool targetFull);

    // width x height samples from `source` to `target` (which may be the same memory).
    void applyLuma(const uint8_t* source, int sourceStride, uint8_t* target, int targetStride, int width,
                   int height) const {
        apply(luma_, source, sourceStride, target, targetStride, width, height);
    }
    void applyChroma(const uint8_t* source, int sourceStride, uint8_t* target, int targetStride, int width,
                     int height) const {
        apply(chroma_, source, sourceStride, target, targetStride, width, height);
    }

private:
    static void apply(const std::array<uint8_t, 256>& table, const uint8_t* source, int sourceStride, uint8_t* target,
                      int targetStride, int width, int height);

    std::array<uint8_t, 256> luma_{};
    std::array<uint8_t, 256> chroma_{};
    int direction_ = -1;  // 0: video to full, 1: full to video, 2: unchanged
};
