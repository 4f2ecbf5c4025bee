#pragma once
// CPU conversions between pixel buffers, I420 buffers and sample buffers, all on libyuv.
//
// Ownership: pixel buffers returned here are the caller's. pixelBufferToSampleBuffer consumes
// the pixel-buffer reference it is given (pass a copy to keep using the buffer); the sample
// buffer it returns holds its own reference for as long as it lives.
//
// Geometry from outside (crop ratio, crop rectangle, scale) is checked before it reaches libyuv:
// a value that is not finite, a rectangle that is not inside the picture, or a result smaller
// than one pixel makes the conversion answer nil (logged) rather than read or write outside a
// plane. Crop origins are made even so that the 4:2:0 chroma stays aligned with luma.

#include <cstdint>
#include <memory>

#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/CoreMedia/CMFormatDescription.h"
#include "Platform/CoreMedia/CMSampleBuffer.h"
#include "Platform/CoreMedia/CMTime.h"
#include "Platform/CoreVideo/CVPixelBuffer.h"
#include "Video/TRVVideoBasic/Common/TRVI420Buffer.h"

class TRVVideoYUVConverter {
public:
    TRVVideoYUVConverter() = delete;

    // Size after a centred crop to the ratio short side : long side (0 < ratio <= 1; any other
    // ratio, NaN included, leaves the size unchanged). Both sides come out even.
    static CMVideoDimensions outputVideoDimens(CMVideoDimensions size, float ratio);

    // "BGRA", "420f" or "420v" to a new I420 buffer of the same size; null for any other format.
    static std::shared_ptr<TRVI420Buffer> pixelBufferToI420(const CVPixelBufferRef& pixelBuffer);
    // Convert, then crop (by ratio when crop != 0, else by cropRect unless it is all zero),
    // scale (when scale != 1), mirror, rotate (0, 90, 180, 270). Null on any failure.
    static std::shared_ptr<TRVI420Buffer> pixelBufferToI420(const CVPixelBufferRef& pixelBuffer, float crop,
                                                            CGRect cropRect, float scale, bool mirror,
                                                            int64_t rotation);

    // A copy, mirrored left to right when asked. Null for a null buffer.
    static std::shared_ptr<TRVI420Buffer> i420Copy(const std::shared_ptr<TRVI420Buffer>& buffer, bool mirror);

    // New "420f" / "BGRA" pixel buffers of the I420 size; null on failure.
    static CVPixelBufferRef i420FrameToPixelBuffer(const std::shared_ptr<TRVI420Buffer>& buffer);
    static CVPixelBufferRef i420FrameToRGBPixelBuffer(const std::shared_ptr<TRVI420Buffer>& buffer);

    // A ready one-sample buffer stamped with frameTime (duration and decode time invalid).
    // Consumes pixelBuffer. Null on failure.
    static CMSampleBufferRef pixelBufferToSampleBuffer(CVPixelBufferRef pixelBuffer, CMTime frameTime);
    // As above, stamped with the wall-clock time (also as duration).
    static CMSampleBufferRef pixelBufferToSampleBuffer(CVPixelBufferRef pixelBuffer);

    // I420 to a "420f" / "BGRA" sample buffer; null when the pixel buffer cannot be made.
    static CMSampleBufferRef convertToSampleBuffer(const std::shared_ptr<TRVI420Buffer>& buffer, CMTime frameTime);
    static CMSampleBufferRef convertToRGBSampleBuffer(const std::shared_ptr<TRVI420Buffer>& buffer,
                                                      CMTime frameTime);
};
