#pragma once
// Picture conversions of the software video encoders, on libyuv: captured sample buffers to I420
// (aspect crop, scale, rotation), I420 back to an NV12 pixel buffer, and the NV12 deep copy with
// which the video pipeline repeats its last picture while video is paused.

#include <cstdint>
#include <memory>

#include "Platform/CoreMedia/CMFormatDescription.h"
#include "Platform/CoreMedia/CMSampleBuffer.h"
#include "Platform/CoreVideo/CVPixelBuffer.h"
#include "TRVAVCoder/TRVVideoCoder/TRVI420Frame.h"

class TRVYUVConverter {
public:
    TRVYUVConverter() = delete;

    // The sample buffer's picture as I420, cut to the aspect crop (0: none), scaled (1.0: not)
    // and rotated by the orientation. Null for a buffer without picture, a pixel format other than
    // BGRA or NV12, or a failed conversion.
    static std::shared_ptr<TRVI420Frame> pixelBufferToI420(const CMSampleBufferRef& sampleBuffer, float crop,
                                                           float scale, uint8_t orientation);
    // The size cut to the crop (short side over long side); a crop outside (0, 1] keeps the size.
    static CMVideoDimensions outputVideoDimens(CMVideoDimensions size, float crop);
    // Orientation 1 → 90, 2 → 180, 3 → 270 degrees, anything else 0.
    static int rotateMode(uint8_t orientation);
    // A new full-range NV12 pixel buffer with the picture; null for a null picture or a failure.
    static CVPixelBufferRef i420FrameToPixelBuffer(const std::shared_ptr<TRVI420Frame>& frame);
    // A ready sample buffer over the pixel buffer (taken over), stamped with the wall clock in
    // seconds since 1970 (timescale 1e9) as presentation time and duration; null on failure.
    static CMSampleBufferRef pixelBufferToSampleBuffer(CVPixelBufferRef pixelBuffer);
    // A sample buffer with its own NV12 copy of the picture and the source's timing; null on failure.
    static CMSampleBufferRef sampleBufferDeepCopyToNV12(const CMSampleBufferRef& sampleBuffer);
};

// Wall-clock milliseconds (seconds × 1000 + microseconds / 1000).
uint64_t TRVGetCurrentTime();
