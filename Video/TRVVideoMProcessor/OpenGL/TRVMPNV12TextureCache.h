#pragma once
// Turns an NV12 pixel buffer into two GL textures (luminance, and luminance-alpha chroma) through
// a Core Video texture cache of one context.

#include <GLES3/gl3.h>

#include <memory>

#include "Platform/CoreVideo/CVOpenGLESTextureCache.h"
#include "Platform/OpenGLES/EAGLContext.h"
#include "Video/TRVVideoBasic/Common/TRVVideoRenderFrame.h"

class TRVMPNV12TextureCache {
public:
    // Null when no texture cache can be made for the context.
    static std::shared_ptr<TRVMPNV12TextureCache> initWithContext(const std::shared_ptr<EAGLContext>& context);
    ~TRVMPNV12TextureCache();
    TRVMPNV12TextureCache(const TRVMPNV12TextureCache&) = delete;
    TRVMPNV12TextureCache& operator=(const TRVMPNV12TextureCache&) = delete;

    // Plane 0 as GL_LUMINANCE, then (only when that worked) plane 1 as GL_LUMINANCE_ALPHA; true
    // when both were made. The frame's buffer must be a TRVPixelBuffer.
    bool uploadFrameToTextures(const TRVVideoRenderFrame& frame);
    void releaseTextures();
    // Makes one texture of the plane into the slot (the slot's previous texture is released);
    // false (slot empty) on failure.
    bool loadTexture(CVOpenGLESTextureRef* textureOut, const CVPixelBufferRef& pixelBuffer, size_t planeIndex,
                     GLenum pixelFormat);

    GLuint yTexture() const;
    GLuint uvTexture() const;

    struct Key {};
    TRVMPNV12TextureCache(CVOpenGLESTextureCacheRef cache, Key);

private:
    CVOpenGLESTextureCacheRef textureCache_;
    CVOpenGLESTextureRef yTextureRef_;
    CVOpenGLESTextureRef uvTextureRef_;
};
