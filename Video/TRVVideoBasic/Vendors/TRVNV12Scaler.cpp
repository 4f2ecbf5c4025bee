/*
 * Resizes NV12 frames with the libyuv box filter, either to NV12 through caller-provided scratch
 * or to I420 through a scratch vector kept by NV12ToI420Scaler. Both paths split the interleaved
 * UV plane into separate U and V planes, run the planar I420Scale on luma and chroma together,
 * and, for NV12 output, merge the scaled chroma back. Equal source and destination sizes skip
 * scaling and copy or convert directly.
 */
#include "Video/TRVVideoBasic/Vendors/TRVNV12Scaler.h"

#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

namespace trv {

namespace {
// Chroma sample count for a luma dimension, rounded up, so an odd width of 5 gives 3 chroma
// columns.
int half(int n) { return (n + 1) / 2; }
}  // namespace

// Sized for four tight chroma planes: split source U and V plus scaled destination U and V. For
// 1920x1080 to 640x360 that is 2 * (960*540 + 320*180) = 1,152,000 bytes.
size_t NV12ScaleScratchSize(int src_width, int src_height, int dst_width, int dst_height) {
    // Equal sizes take the copy path in NV12Scale, which touches no scratch.
    if (src_width == dst_width && src_height == dst_height) return 0;
    return 2 * (static_cast<size_t>(half(src_width)) * half(src_height) +
                static_cast<size_t>(half(dst_width)) * half(dst_height));
}

void NV12Scale(uint8_t* tmp_buffer, const uint8_t* src_y, int src_stride_y, const uint8_t* src_uv, int src_stride_uv,
               int src_width, int src_height, uint8_t* dst_y, int dst_stride_y, uint8_t* dst_uv, int dst_stride_uv,
               int dst_width, int dst_height) {
    const int src_chroma_width = half(src_width);
    const int src_chroma_height = half(src_height);
    // Same size: plain copies. Each UV row holds interleaved U,V pairs, so its byte width is twice
    // the chroma width.
    if (src_width == dst_width && src_height == dst_height) {
        libyuv::CopyPlane(src_y, src_stride_y, dst_y, dst_stride_y, src_width, src_height);
        libyuv::CopyPlane(src_uv, src_stride_uv, dst_uv, dst_stride_uv, src_chroma_width * 2, src_chroma_height);
        return;
    }
    const int dst_chroma_width = half(dst_width);
    const int dst_chroma_height = half(dst_height);
    // Scratch is carved in order src_u, src_v, dst_u, dst_v, each tightly packed with stride equal
    // to its chroma width. This matches the sum in NV12ScaleScratchSize.
    uint8_t* const src_u = tmp_buffer;
    uint8_t* const src_v = src_u + static_cast<size_t>(src_chroma_width) * src_chroma_height;
    uint8_t* const dst_u = src_v + static_cast<size_t>(src_chroma_width) * src_chroma_height;
    uint8_t* const dst_v = dst_u + static_cast<size_t>(dst_chroma_width) * dst_chroma_height;
    libyuv::SplitUVPlane(src_uv, src_stride_uv, src_u, src_chroma_width, src_v, src_chroma_width, src_chroma_width,
                         src_chroma_height);
    // Planar scaling of luma straight into dst_y and of chroma into the scratch destination
    // planes; the scaled chroma still has to be re-interleaved.
    libyuv::I420Scale(src_y, src_stride_y, src_u, src_chroma_width, src_v, src_chroma_width, src_width, src_height,
                      dst_y, dst_stride_y, dst_u, dst_chroma_width, dst_v, dst_chroma_width, dst_width, dst_height,
                      libyuv::kFilterBox);
    libyuv::MergeUVPlane(dst_u, dst_chroma_width, dst_v, dst_chroma_width, dst_uv, dst_stride_uv, dst_chroma_width,
                         dst_chroma_height);
}

void NV12ToI420Scaler::NV12ToI420Scale(const uint8_t* src_y, int src_stride_y, const uint8_t* src_uv,
                                       int src_stride_uv, int src_width, int src_height, uint8_t* dst_y,
                                       int dst_stride_y, uint8_t* dst_u, int dst_stride_u, uint8_t* dst_v,
                                       int dst_stride_v, int dst_width, int dst_height) {
    // Same size needs no scratch, so the vector is emptied and asked to release its memory before
    // a direct NV12-to-I420 conversion.
    if (src_width == dst_width && src_height == dst_height) {
        tmp_uv_planes_.clear();
        tmp_uv_planes_.shrink_to_fit();
        libyuv::NV12ToI420(src_y, src_stride_y, src_uv, src_stride_uv, dst_y, dst_stride_y, dst_u, dst_stride_u, dst_v,
                           dst_stride_v, src_width, src_height);
        return;
    }
    const int src_chroma_width = half(src_width);
    const int src_chroma_height = half(src_height);
    // Only the split source chroma needs scratch here, because the scaled chroma goes straight
    // into the caller's U and V planes with their own strides. The shrink_to_fit after resize
    // trims capacity left over from a larger earlier frame.
    tmp_uv_planes_.resize(2 * static_cast<size_t>(src_chroma_width) * src_chroma_height);
    tmp_uv_planes_.shrink_to_fit();
    uint8_t* const src_u = tmp_uv_planes_.data();
    uint8_t* const src_v = src_u + static_cast<size_t>(src_chroma_width) * src_chroma_height;
    libyuv::SplitUVPlane(src_uv, src_stride_uv, src_u, src_chroma_width, src_v, src_chroma_width, src_chroma_width,
                         src_chroma_height);
    libyuv::I420Scale(src_y, src_stride_y, src_u, src_chroma_width, src_v, src_chroma_width, src_width, src_height,
                      dst_y, dst_stride_y, dst_u, dst_stride_u, dst_v, dst_stride_v, dst_width, dst_height,
                      libyuv::kFilterBox);
}

}  // namespace trv
