#pragma once
// The texture of a "BGRA" or 32ARGB pixel buffer, through a Core Video texture cache (which
// keeps each format's true colours).

#include <memory>

#include "Platform/CoreVideo/CVOpenGLESTextureCache.h"
#include "Video/TRVVideoRender/OpenGL/TRVVideoTextureCache.h"

class TRVRGBTextureCache : public TRVVideoTextureCache {
public:
    // Null when the Core Video cache cannot be made for the context.
    static std::unique_ptr<TRVRGBTextureCache> initWithContext(const EAGLContextPtr& context);
    explicit TRVRGBTextureCache(CVOpenGLESTextureCacheRef cache) : textureCache_(std::move(cache)) {}
    ~TRVRGBTextureCache() override;

    bool uploadFrameToTextures(const TRVVideoRenderFrame& frame) override;
    void releaseTextures() override;
    GLuint inputImageTexture() const;

    bool loadTexture(CVOpenGLESTextureRef* textureOut, const CVPixelBufferRef& pixelBuffer);

private:
    CVOpenGLESTextureCacheRef textureCache_;
    CVOpenGLESTextureRef inputImageTextureRef_;
};
