#pragma once
// The Metal textures of a frame's picture, shared by the processing heads and the display
// renderers: views over a pixel buffer's planes, and the three R8 planes of an I420 picture.

#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/CoreVideo/CVMetalTextureCache.h"
#include "Platform/Metal/Metal.h"
#include "Video/TRVVideoBasic/Common/TRVVideoRenderFrame.h"

struct TRVMetalPlaneView {
    MTLPixelFormat format;
    size_t plane;
};

// Textures over the buffer's planes, in the order of the views, each the plane's whole size;
// the cache is made on first use. Empty when any cannot be made.
std::vector<std::shared_ptr<MTLTexture>> TRVMetalTexturesOverPlanes(CVMetalTextureCacheRef& cache,
                                                                    const std::shared_ptr<MTLDevice>& device,
                                                                    const CVPixelBufferRef& pixels,
                                                                    const std::vector<TRVMetalPlaneView>& views);

// Y, U and V of a frame's I420 form (toI420), made again when the size changes, and also when a
// frame still on the GPU holds them (so that it is not written under it).
class TRVMetalI420Planes {
public:
    // True when all three textures exist and hold the frame.
    bool upload(MTLDevice& device, const TRVVideoRenderFrame& frame);
    void bind(MTLRenderCommandEncoder& encoder) const;
    const std::shared_ptr<MTLTexture>& yTexture() const { return yTexture_; }
    const std::shared_ptr<MTLTexture>& uTexture() const { return uTexture_; }
    const std::shared_ptr<MTLTexture>& vTexture() const { return vTexture_; }

private:
    std::shared_ptr<MTLTexture> yTexture_, uTexture_, vTexture_;
    int32_t width_ = 0, height_ = 0, chromaWidth_ = 0, chromaHeight_ = 0;
};
