#pragma once
// What the preview's texture caches share: turn a render frame into GL textures. Used with a GL
// context of the view's share group current. Every texture made or bound is a GL_TEXTURE_2D
// with linear filtering and edge clamping.

#include <GLES3/gl3.h>

#include "Video/TRVVideoBasic/Common/TRVVideoRenderFrame.h"

class TRVVideoTextureCache {
public:
    virtual ~TRVVideoTextureCache() = default;
    // Makes or binds the textures of the frame's buffer; false when that failed.
    virtual bool uploadFrameToTextures(const TRVVideoRenderFrame& frame) = 0;
    // Drops the per-frame textures.
    virtual void releaseTextures() {}

    // Binds the texture and sets the four parameters.
    static void setTextureParameters(GLuint texture);
};
