/*
 * Wraps a Metal texture as a texture-held picture; the base class's toI420 calls readPixels here,
 * which copies the texture's top-left region of the adapted size, as BGRA bytes, into the
 * read-back buffer.
 */
#include "Video/TRVVideoBasic/Common/TRVMTLTexture.h"

#include "Platform/Foundation/NSLog.h"

// A null texture gives every size 0, which fails the size check in toI420, so it answers an empty
// picture without calling readPixels.
TRVMTLTexture::TRVMTLTexture(std::shared_ptr<MTLTexture> mtlTexture)
    : TRVMTLTexture(mtlTexture, mtlTexture ? static_cast<int64_t>(mtlTexture->width()) : 0,
                    mtlTexture ? static_cast<int64_t>(mtlTexture->height()) : 0,
                    mtlTexture ? static_cast<int64_t>(mtlTexture->width()) : 0,
                    mtlTexture ? static_cast<int64_t>(mtlTexture->height()) : 0, 0, 0) {}

TRVMTLTexture::TRVMTLTexture(std::shared_ptr<MTLTexture> mtlTexture, int64_t adaptedWidth, int64_t adaptedHeight,
                             int64_t cropWidth, int64_t cropHeight, int64_t cropX, int64_t cropY)
    : TRVTextureFrameBuffer(adaptedWidth, adaptedHeight, cropWidth, cropHeight, cropX, cropY),
      mtlTexture_(std::move(mtlTexture)) {}

bool TRVMTLTexture::readPixels(uint8_t* bgra, int64_t bytesPerRow) {
    // Only the adapted size is read, so any texture at least that large passes: a 1920 x 1080
    // texture with adapted size 1280 x 720 fits, and its top-left 1280 x 720 pixels are copied.
    const bool fits = mtlTexture_ && static_cast<int64_t>(mtlTexture_->width()) >= width() &&
                      static_cast<int64_t>(mtlTexture_->height()) >= height();
    if (!fits) {
        NSLog("Texture size not equal to screenPixelBuffer");
        return false;
    }
    mtlTexture_->getBytes(bgra, static_cast<size_t>(bytesPerRow),
                          MTLRegionMake2D(0, 0, static_cast<size_t>(width()), static_cast<size_t>(height())), 0);
    return true;
}
