#pragma once
// A picture held by a Metal texture. The Metal road itself comes with the Metal back end; this
// type only carries the texture and reads it back for toI420.

#include <cstdint>
#include <memory>

#include "Platform/CoreVideo/CVPixelBuffer.h"
#include "Platform/Metal/MTLTexture.h"
#include "Video/TRVVideoBasic/Common/TRVVideoFrameBuffer.h"

class TRVMTLTexture : public TRVVideoFrameBuffer {
public:
    // The texture's own width and height are the adapted and the crop size; origin (0, 0).
    explicit TRVMTLTexture(std::shared_ptr<MTLTexture> mtlTexture);
    TRVMTLTexture(std::shared_ptr<MTLTexture> mtlTexture, int64_t adaptedWidth, int64_t adaptedHeight,
                  int64_t cropWidth, int64_t cropHeight, int64_t cropX, int64_t cropY);

    const std::shared_ptr<MTLTexture>& mtlTexture() const { return mtlTexture_; }
    int64_t cropX() const { return cropX_; }
    int64_t cropY() const { return cropY_; }
    int64_t cropWidth() const { return cropWidth_; }
    int64_t cropHeight() const { return cropHeight_; }
    int64_t width() const override { return width_; }
    int64_t height() const override { return height_; }
    int64_t bufferWidth() const { return bufferWidth_; }
    int64_t bufferHeight() const { return bufferHeight_; }
    const CVPixelBufferRef& pixelBuffer() const { return pixelBuffer_; }
    int64_t bytesPerRow() const { return bytesPerRow_; }

    // Reads the texture (BGRA8) back and converts it; the caller makes sure the GPU work that
    // wrote it is complete.
    std::shared_ptr<TRVI420Buffer> toI420() override;

private:
    std::shared_ptr<MTLTexture> mtlTexture_;
    int64_t cropX_ = 0;
    int64_t cropY_ = 0;
    int64_t cropWidth_ = 0;
    int64_t cropHeight_ = 0;
    int64_t width_ = 0;
    int64_t height_ = 0;
    int64_t bufferWidth_ = 0;
    int64_t bufferHeight_ = 0;
    CVPixelBufferRef pixelBuffer_;
    int64_t bytesPerRow_ = 0;
};
