#pragma once
// Turns raw I420 frames into sample buffers for the raw-YUV-file input.

#include <cstdint>
#include <vector>

#include "Platform/CoreMedia/CMSampleBuffer.h"

class TRVVideoInputYUVConverter {
public:
    TRVVideoInputYUVConverter() = delete;

    // A new full-range NV12 ("420f") pixel buffer of the size filled from one I420 frame (Y,
    // then U, then V, rows unpadded, chroma sides rounded up). Null when the data is shorter
    // than a frame, the size is not positive, or the buffer cannot be made.
    static CVPixelBufferRef i420FrameToPixelBuffer(const std::vector<uint8_t>& frame, int64_t width, int64_t height);
    // A ready sample buffer over the pixel buffer, stamped with the wall clock (presentation time
    // and duration, timescale 10^9; no decode time). Consumes the reference it is given; null
    // when the buffer is null or creation fails.
    static CMSampleBufferRef pixelBufferToSampleBuffer(CVPixelBufferRef pixelBuffer);
};
