/*
 * Handles single-plane buffers the same way the NV12 cache handles its planes: one RGBA texture
 * per frame, made through a Core Video cache bound to the context, replaced on each upload and
 * flushed on destruction.
 */
#include "Video/TRVVideoRender/OpenGL/TRVRGBTextureCache.h"

#include "Video/TRVVideoBasic/Common/TRVPixelBuffer.h"

std::unique_ptr<TRVRGBTextureCache> TRVRGBTextureCache::initWithContext(const EAGLContextPtr& context) {
    CVOpenGLESTextureCacheRef cache;
    if (CVOpenGLESTextureCacheCreate(nullptr, context, nullptr, &cache) != kCVReturnSuccess) return nullptr;
    return std::make_unique<TRVRGBTextureCache>(std::move(cache));
}

TRVRGBTextureCache::~TRVRGBTextureCache() {
    releaseTextures();
    CVOpenGLESTextureCacheFlush(textureCache_, 0);
}

bool TRVRGBTextureCache::loadTexture(CVOpenGLESTextureRef* textureOut, const CVPixelBufferRef& pixelBuffer) {
    // Emptied first, so on failure no stale texture from the previous frame remains to be drawn.
    textureOut->reset();
    // Internal format GL_RGBA with source format GL_BGRA_EXT reads the buffer's bytes in BGRA
    // memory order, so sampled texels come out as red, green, blue, alpha; plane 0 is the whole
    // buffer.
    const CVReturn status = CVOpenGLESTextureCacheCreateTextureFromImage(
        textureCache_, pixelBuffer, nullptr, GL_TEXTURE_2D, GL_RGBA,
        static_cast<GLsizei>(CVPixelBufferGetWidth(pixelBuffer)), static_cast<GLsizei>(CVPixelBufferGetHeight(pixelBuffer)),
        GL_BGRA_EXT, GL_UNSIGNED_BYTE, 0, textureOut);
    if (status != kCVReturnSuccess) {
        textureOut->reset();
        return false;
    }
    setTextureParameters(CVOpenGLESTextureGetName(*textureOut));
    return true;
}

bool TRVRGBTextureCache::uploadFrameToTextures(const TRVVideoRenderFrame& frame) {
    const auto* buffer = dynamic_cast<const TRVPixelBuffer*>(frame.buffer().get());
    if (!buffer) return false;
    return loadTexture(&inputImageTextureRef_, buffer->pixelBuffer());
}

void TRVRGBTextureCache::releaseTextures() { inputImageTextureRef_.reset(); }

GLuint TRVRGBTextureCache::inputImageTexture() const {
    return inputImageTextureRef_ ? CVOpenGLESTextureGetName(inputImageTextureRef_) : 0;
}
