#pragma once
// Draws a GL texture name of the processing share group in place.

#include "Platform/OpenGLES/EAGLContext.h"
#include "Video/TRVVideoRender/OpenGL/TRVVideoTextureCache.h"

class TRVOpenGLTextureCache : public TRVVideoTextureCache {
public:
    // Keeps nothing of the context.
    explicit TRVOpenGLTextureCache(const EAGLContextPtr& context);

    // Takes the frame's TRVOpenGLTexture name; false for any other buffer.
    bool uploadFrameToTextures(const TRVVideoRenderFrame& frame) override;
    // The texture belongs to the processing module: nothing to release.
    void releaseTextures() override {}
    GLuint inputImageTexture() const { return texture_; }

private:
    GLuint texture_ = 0;
};
