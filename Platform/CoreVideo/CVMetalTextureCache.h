#pragma once
// Metal textures over the planes of pixel buffers, without copying: the texture's pixels are the
// plane's memory. A texture keeps its pixel buffer alive and locked for as long as it lives, so
// what a command buffer draws into it is in the buffer once the command buffer has completed.
// A 32ARGB buffer's BGRA8 texture samples the buffer's true colours (blits copy its bytes).

#include <cstddef>
#include <memory>

#include "Platform/CoreFoundation/CFBase.h"
#include "Platform/CoreVideo/CVBase.h"
#include "Platform/CoreVideo/CVPixelBuffer.h"
#include "Platform/Metal/Metal.h"

class CVMetalTextureCache;
class CVMetalTexture;
using CVMetalTextureCacheRef = std::shared_ptr<CVMetalTextureCache>;
using CVMetalTextureRef = std::shared_ptr<CVMetalTexture>;

class CVMetalTextureCache {
public:
    explicit CVMetalTextureCache(std::shared_ptr<MTLDevice> device) : device_(std::move(device)) {}
    const std::shared_ptr<MTLDevice>& device() const { return device_; }

private:
    std::shared_ptr<MTLDevice> device_;
};

class CVMetalTexture {
public:
    CVMetalTexture(std::shared_ptr<MTLTexture> texture, CVPixelBufferRef buffer)
        : texture_(std::move(texture)), buffer_(std::move(buffer)) {}
    const std::shared_ptr<MTLTexture>& texture() const { return texture_; }
    const CVPixelBufferRef& pixelBuffer() const { return buffer_; }

private:
    std::shared_ptr<MTLTexture> texture_;
    CVPixelBufferRef buffer_;
};

// A cache for the device; attributes are accepted and ignored (may be null).
// kCVReturnInvalidArgument for a null device or output.
CVReturn CVMetalTextureCacheCreate(const CFPropertyDictionary* cacheAttributes, const std::shared_ptr<MTLDevice>& device,
                                   const CFPropertyDictionary* textureAttributes, CVMetalTextureCacheRef* cacheOut);

// A texture of width x height from the origin of the plane (planeIndex 0 for a non-planar
// buffer). kCVReturnInvalidArgument for null arguments, a plane out of range or a size that does
// not fit it; kCVReturnInvalidPixelFormat when the format's bytes per pixel are not the plane's.
CVReturn CVMetalTextureCacheCreateTextureFromImage(const CFPropertyDictionary* allocator,
                                                   const CVMetalTextureCacheRef& textureCache,
                                                   const CVImageBufferRef& sourceImage,
                                                   const CFPropertyDictionary* textureAttributes,
                                                   MTLPixelFormat pixelFormat, size_t width, size_t height,
                                                   size_t planeIndex, CVMetalTextureRef* textureOut);

inline std::shared_ptr<MTLTexture> CVMetalTextureGetTexture(const CVMetalTextureRef& texture) {
    return texture ? texture->texture() : nullptr;
}

// Nothing is cached here; kept for the callers that flush.
inline void CVMetalTextureCacheFlush(const CVMetalTextureCacheRef&, uint64_t) {}
