#pragma once
// A Core Video pixel buffer seen through a crop rectangle and scaled to an output ("adapted")
// size.
//
// Accepted formats: "420f", "420v", "BGRA" and 32ARGB. The crop origin is stored even (lowest
// bit cleared). A crop rectangle that does not lie inside the buffer, or a size that is not
// positive, makes the conversions refuse the picture (logged, black result) instead of reading
// outside the buffer.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>

#include "Platform/CoreVideo/CVPixelBuffer.h"
#include "Video/TRVVideoBasic/Common/TRVCroppedFrameBuffer.h"

class TRVPixelBuffer : public TRVCroppedFrameBuffer {
public:
    static std::set<OSType> supportedPixelFormats();

    // Whole buffer, no crop, no scaling.
    explicit TRVPixelBuffer(CVPixelBufferRef pixelBuffer);
    TRVPixelBuffer(CVPixelBufferRef pixelBuffer, int64_t adaptedWidth, int64_t adaptedHeight, int64_t cropWidth,
                   int64_t cropHeight, int64_t cropX, int64_t cropY);

    const CVPixelBufferRef& pixelBuffer() const { return pixelBuffer_; }

    // Whether the crop rectangle has a positive size and lies inside the buffer, and the
    // adapted size is positive.
    bool hasValidGeometry() const;
    bool requiresCropping() const;
    bool requiresScalingToWidth(int64_t width, int64_t height) const;
    // Scratch bytes cropAndScaleTo needs for an NV12 buffer (0 for the RGB formats).
    size_t bufferSizeForCroppingAndScalingToWidth(int64_t width, int64_t height) const;
    // Crops the crop rectangle and scales it onto the whole destination. The destination must
    // have the receiver's format (RGB) or be NV12 (NV12; tmpBuffer of the size above, or null
    // when no scaling is needed). Anything else is logged and leaves the destination untouched.
    // Always answers true.
    bool cropAndScaleTo(const CVPixelBufferRef& outputPixelBuffer, uint8_t* tmpBuffer);

    // A new TRVMutableI420Buffer of the adapted size holding the crop rectangle scaled to it.
    std::shared_ptr<TRVI420Buffer> toI420() override;

private:
    CVPixelBufferRef pixelBuffer_;
};
