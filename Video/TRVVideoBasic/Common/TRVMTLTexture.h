#pragma once
// A picture held by a Metal texture. The Metal road itself comes with the Metal back end; this
// type only carries the texture and reads it back for toI420.

#include <cstdint>
#include <memory>

#include "Platform/Metal/MTLTexture.h"
#include "Video/TRVVideoBasic/Common/TRVTextureFrameBuffer.h"

class TRVMTLTexture : public TRVTextureFrameBuffer {
public:
    // The texture's own width and height are the adapted and the crop size; origin (0, 0).
    explicit TRVMTLTexture(std::shared_ptr<MTLTexture> mtlTexture);
    TRVMTLTexture(std::shared_ptr<MTLTexture> mtlTexture, int64_t adaptedWidth, int64_t adaptedHeight,
                  int64_t cropWidth, int64_t cropHeight, int64_t cropX, int64_t cropY);

    const std::shared_ptr<MTLTexture>& mtlTexture() const { return mtlTexture_; }

private:
    // Reads the texture (BGRA8) back; the caller of toI420 makes sure the GPU work that wrote it
    // is complete.
    bool readPixels(uint8_t* bgra, int64_t bytesPerRow) override;

    std::shared_ptr<MTLTexture> mtlTexture_;
};
