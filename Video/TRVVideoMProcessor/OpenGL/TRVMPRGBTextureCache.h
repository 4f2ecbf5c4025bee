#pragma once
// Turns a "BGRA" or 32ARGB pixel buffer into one GL texture that samples in true colours,
// through a Core Video texture cache of one context.

#include <GLES3/gl3.h>

#include <memory>

#include "Platform/CoreVideo/CVOpenGLESTextureCache.h"
#include "Platform/OpenGLES/EAGLContext.h"
#include "Video/TRVVideoBasic/Common/TRVVideoRenderFrame.h"

class TRVMPRGBTextureCache {
public:
    static std::shared_ptr<TRVMPRGBTextureCache> initWithContext(const std::shared_ptr<EAGLContext>& context);
    ~TRVMPRGBTextureCache();
    TRVMPRGBTextureCache(const TRVMPRGBTextureCache&) = delete;
    TRVMPRGBTextureCache& operator=(const TRVMPRGBTextureCache&) = delete;

    // The whole buffer as one texture (GL_RGBA internal format, GL_BGRA_EXT format); the frame's
    // buffer must be a TRVPixelBuffer.
    bool uploadFrameToTextures(const TRVVideoRenderFrame& frame);
    void releaseTextures();
    bool loadTexture(CVOpenGLESTextureRef* textureOut, const CVPixelBufferRef& pixelBuffer);

    GLuint inputImageTexture() const;

    struct Key {};
    TRVMPRGBTextureCache(CVOpenGLESTextureCacheRef cache, Key);

private:
    CVOpenGLESTextureCacheRef textureCache_;
    CVOpenGLESTextureRef inputImageTextureRef_;
};
