/*
 * Takes the GL texture name from a TRVOpenGLTexture frame and sets its sampling parameters; no
 * texture is made or freed here.
 */
#include "Video/TRVVideoRender/OpenGL/TRVOpenGLTextureCache.h"

#include "Video/TRVVideoBasic/Common/TRVOpenGLTexture.h"

TRVOpenGLTextureCache::TRVOpenGLTextureCache(const EAGLContextPtr&) {}

bool TRVOpenGLTextureCache::uploadFrameToTextures(const TRVVideoRenderFrame& frame) {
    const auto* texture = dynamic_cast<const TRVOpenGLTexture*>(frame.buffer().get());
    if (!texture) return false;
    texture_ = texture->openglTexture();
    setTextureParameters(texture_);
    return true;
}
