/*
 * Hands out blank textures of one size for reuse, keeping every texture it has made until the size
 * changes.
 */
#include "Video/TRVVideoMProcessor/Metal/Operation/TRVMetalTextureSet.h"

#include "Video/TRVVideoBasic/Base/Metal/TRVMetalDevice.h"
#include "Video/TRVVideoMProcessor/Base/TRVTextureLoader.h"

std::shared_ptr<MTLTexture> TRVMetalTextureSet::take(size_t width, size_t height) {
    // A new size drops the whole set; textures still held elsewhere live on with their holders.
    if (width != width_ || height != height_) {
        width_ = width;
        height_ = height;
        textures_.clear();
    }
    for (const auto& texture : textures_) {
        // A use count of 1 means only this vector holds it, so no frame on the GPU or receiver can
        // still read it.
        if (texture.use_count() == 1) return texture;
    }
    auto texture = TRVTextureLoader::texture2DWithBlankSize(
        CGSizeMake(static_cast<double>(width), static_cast<double>(height)),
        TRVMetalDevice::sharedMetalDevice().metalDevice()->commandQueue());
    // A failed creation is not stored: null is returned and the next call tries again.
    if (texture) textures_.push_back(texture);
    return texture;
}
