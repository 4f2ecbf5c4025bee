/*
 * Wraps a Core Video texture cache made for one GL context and turns each NV12 pixel buffer into
 * two textures: plane 0 as a luminance texture (Y) and plane 1 as a luminance-alpha texture (UV).
 * uploadFrameToTextures replaces both on every frame. releaseTextures drops them, and the
 * destructor drops them and then flushes the cache.
 */
#include "Video/TRVVideoRender/OpenGL/TRVNV12TextureCache.h"

#include "Video/TRVVideoBasic/Common/TRVPixelBuffer.h"

std::unique_ptr<TRVNV12TextureCache> TRVNV12TextureCache::initWithContext(const EAGLContextPtr& context) {
    CVOpenGLESTextureCacheRef cache;
    if (CVOpenGLESTextureCacheCreate(nullptr, context, nullptr, &cache) != kCVReturnSuccess) return nullptr;
    return std::make_unique<TRVNV12TextureCache>(std::move(cache));
}

TRVNV12TextureCache::~TRVNV12TextureCache() {
    releaseTextures();
    CVOpenGLESTextureCacheFlush(textureCache_, 0);
}

bool TRVNV12TextureCache::loadTexture(CVOpenGLESTextureRef* textureOut, const CVPixelBufferRef& pixelBuffer,
                                      size_t planeIndex, GLenum pixelFormat) {
    // Empties the out parameter before creating, so a failed creation leaves it empty instead of
    // holding the previous frame's texture.
    textureOut->reset();
    // Each plane has its own size: in 4:2:0 NV12 a 640x480 buffer has a 640x480 Y plane and a
    // 320x240 UV plane.
    const auto width = static_cast<GLsizei>(CVPixelBufferGetWidthOfPlane(pixelBuffer, planeIndex));
    const auto height = static_cast<GLsizei>(CVPixelBufferGetHeightOfPlane(pixelBuffer, planeIndex));
    const CVReturn status = CVOpenGLESTextureCacheCreateTextureFromImage(
        textureCache_, pixelBuffer, nullptr, GL_TEXTURE_2D, static_cast<GLint>(pixelFormat), width, height,
        pixelFormat, GL_UNSIGNED_BYTE, planeIndex, textureOut);
    if (status != kCVReturnSuccess) {
        textureOut->reset();
        return false;
    }
    setTextureParameters(CVOpenGLESTextureGetName(*textureOut));
    return true;
}

bool TRVNV12TextureCache::uploadFrameToTextures(const TRVVideoRenderFrame& frame) {
    const auto* buffer = dynamic_cast<const TRVPixelBuffer*>(frame.buffer().get());
    if (!buffer) return false;
    // The && skips the UV plane when the Y plane fails, and the call then returns false.
    return loadTexture(&yTextureRef_, buffer->pixelBuffer(), 0, GL_LUMINANCE) &&
           loadTexture(&uvTextureRef_, buffer->pixelBuffer(), 1, GL_LUMINANCE_ALPHA);
}

void TRVNV12TextureCache::releaseTextures() {
    uvTextureRef_.reset();
    yTextureRef_.reset();
}

GLuint TRVNV12TextureCache::yTexture() const { return yTextureRef_ ? CVOpenGLESTextureGetName(yTextureRef_) : 0; }

GLuint TRVNV12TextureCache::uvTexture() const { return uvTextureRef_ ? CVOpenGLESTextureGetName(uvTextureRef_) : 0; }
