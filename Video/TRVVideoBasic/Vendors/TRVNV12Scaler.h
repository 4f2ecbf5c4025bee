#pragma once
// NV12 crop-and-scale helpers on libyuv (box filter). Sizes and pitches are those of the
// planes as given; chroma planes are ceil(width/2) x ceil(height/2) samples. Callers pass
// sizes of at least 1 and planes that hold them.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace trv {

// Bytes of scratch NV12Scale needs when the sizes differ.
size_t NV12ScaleScratchSize(int src_width, int src_height, int dst_width, int dst_height);

// NV12 to NV12. Equal sizes copy; otherwise tmp_buffer (NV12ScaleScratchSize bytes) holds the
// split source chroma and the scaled chroma.
void NV12Scale(uint8_t* tmp_buffer, const uint8_t* src_y, int src_stride_y, const uint8_t* src_uv,
               int src_stride_uv, int src_width, int src_height, uint8_t* dst_y, int dst_stride_y, uint8_t* dst_uv,
               int dst_stride_uv, int dst_width, int dst_height);

// NV12 to I420, scaling when the sizes differ. Keeps its chroma scratch between calls, trimmed
// to what the last call needed (none at equal sizes).
class NV12ToI420Scaler {
public:
    NV12ToI420Scaler() = default;
    void NV12ToI420Scale(const uint8_t* src_y, int src_stride_y, const uint8_t* src_uv, int src_stride_uv,
                         int src_width, int src_height, uint8_t* dst_y, int dst_stride_y, uint8_t* dst_u,
                         int dst_stride_u, uint8_t* dst_v, int dst_stride_v, int dst_width, int dst_height);
    // Bytes of scratch currently held.
    size_t scratchCapacity() const { return tmp_uv_planes_.capacity(); }

private:
    std::vector<uint8_t> tmp_uv_planes_;
};

}  // namespace trv
