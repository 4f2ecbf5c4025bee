#pragma once
// Moves 8-bit YCbCr samples between video range (luma 16-235, chroma 16-240) and full range
// (0-255): one multiply and add per sample in 16.16 fixed point, which the compiler turns into
// vector code (a table look-up cannot be). Used by the capture and the asset reader.

#include <cstdint>

class YUVRangeConverter {
public:
    // Sets the direction; samples are left as they are when both ranges are the same.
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
    struct Line {
        int32_t multiplier = 1 << 16;
        int32_t offset = 1 << 15;  // rounds to nearest
    };
    static void apply(const Line& line, const uint8_t* source, int sourceStride, uint8_t* target, int targetStride,
                      int width, int height);

    Line luma_;
    Line chroma_;
};
