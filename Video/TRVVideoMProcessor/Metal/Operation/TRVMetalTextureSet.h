#pragma once
// The BGRA textures of one step at the picture size: a texture is reused for a new frame only
// when nobody else holds it any more (neither a frame still on the GPU nor a receiver of an
// earlier frame), otherwise a new one is made. A size change drops the textures of the old size
// (their holders keep theirs).

#include <memory>
#include <vector>

#include "Platform/Metal/Metal.h"

class TRVMetalTextureSet {
public:
    // A texture of the size that only this set holds; null when none can be made.
    std::shared_ptr<MTLTexture> take(size_t width, size_t height);
    size_t count() const { return textures_.size(); }

private:
    size_t width_ = 0;
    size_t height_ = 0;
    std::vector<std::shared_ptr<MTLTexture>> textures_;
};
