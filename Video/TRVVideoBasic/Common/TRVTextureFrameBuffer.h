#pragma once
// What the texture-held pictures share: the read-back through a BGRA pixel buffer of the adapted
// size (made on the first toI420 and kept) into I420. Each texture kind only says how its pixels
// reach that buffer.

#include <cstdint>
#include <memory>

#include "Platform/CoreVideo/CVPixelBuffer.h"
#include "Video/TRVVideoBasic/Common/TRVCroppedFrameBuffer.h"

class TRVTextureFrameBuffer : public TRVCroppedFrameBuffer {
public:
    // The read-back buffer ("BGRA", width x height), made on the first toI420; null before.
    const CVPixelBufferRef& pixelBuffer() const { return pixelBuffer_; }
    int64_t bytesPerRow() const { return bytesPerRow_; }

    // An empty picture for a size out of range; black when the texture cannot be read.
    std::shared_ptr<TRVI420Buffer> toI420() final;

protected:
    // The buffer is the adapted size.
    TRVTextureFrameBuffer(int64_t adaptedWidth, int64_t adaptedHeight, int64_t cropWidth, int64_t cropHeight,
                          int64_t cropX, int64_t cropY);

    // Writes the texture's pixels as B, G, R, A rows into the locked read-back buffer; false
    // (logged by the texture kind) when it cannot.
    virtual bool readPixels(uint8_t* bgra, int64_t bytesPerRow) = 0;

private:
    CVPixelBufferRef pixelBuffer_;
    int64_t bytesPerRow_ = 0;
};
