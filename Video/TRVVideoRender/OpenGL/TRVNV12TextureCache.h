#pragma once
// Y (luminance) and UV (luminance-alpha) textures of an NV12 pixel buffer, through a Core Video
// texture cache. The whole buffer is uploaded; a crop rectangle plays no part in the preview.

#include <memory>

#include "Platform/CoreVideo/CVOpenGLESTextureCache.h"
#include "Video/TRVVideoRender/OpenGL/TRVVideoTextureCache.h"

class TRVNV12TextureCache : public TRVVideoTextureCache {
public:
    // Null when the Core Video cache cannot be made for the context.
    static std::unique_ptr<TRVNV12TextureCache> initWithContext(const EAGLContextPtr& context);
    explicit TRVNV12TextureCache(CVOpenGLESTextureCacheRef cache) : textureCache_(std::move(cache)) {}
    ~TRVNV12TextureCache() override;

    bool uploadFrameToTextures(const TRVVideoRenderFrame& frame) override;
    // UV first, then Y.
    void releaseTextures() override;
    // The names of the two textures (0 when missing).
    GLuint yTexture() const;
    GLuint uvTexture() const;

    bool loadTexture(CVOpenGLESTextureRef* textureOut, const CVPixelBufferRef& pixelBuffer, size_t planeIndex,
                     GLenum pixelFormat);

private:
    CVOpenGLESTextureCacheRef textureCache_;
    CVOpenGLESTextureRef yTextureRef_;
    CVOpenGLESTextureRef uvTextureRef_;
};
