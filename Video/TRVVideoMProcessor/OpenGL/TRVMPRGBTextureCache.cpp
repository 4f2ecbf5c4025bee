/*
 * Wraps one Core Video texture cache made for an OpenGL ES context and turns a frame's whole pixel
 * buffer into a single GL texture in inputImageTextureRef_, with linear filtering and edge
 * clamping. uploadFrameToTextures checks that the frame holds a TRVPixelBuffer and hands it to
 * loadTexture. inputImageTexture gives the GL name, or 0 when there is none, and releaseTextures,
 * also run by the destructor, empties the slot.
 */
#include "Video/TRVVideoMProcessor/OpenGL/TRVMPRGBTextureCache.h"

#include <GLES2/gl2ext.h>

#include "Video/TRVVideoBasic/Common/TRVPixelBuffer.h"

std::shared_ptr<TRVMPRGBTextureCache> TRVMPRGBTextureCache::initWithContext(
    const std::shared_ptr<EAGLContext>& context) {
    CVOpenGLESTextureCacheRef cache;
    // Both a failed status and a null cache give null.
    if (CVOpenGLESTextureCacheCreate(nullptr, context, nullptr, &cache) != kCVReturnSuccess || !cache) return nullptr;
    return std::make_shared<TRVMPRGBTextureCache>(std::move(cache), Key{});
}

TRVMPRGBTextureCache::TRVMPRGBTextureCache(CVOpenGLESTextureCacheRef cache, Key) : textureCache_(std::move(cache)) {}

TRVMPRGBTextureCache::~TRVMPRGBTextureCache() { releaseTextures(); }

bool TRVMPRGBTextureCache::loadTexture(CVOpenGLESTextureRef* textureOut, const CVPixelBufferRef& pixelBuffer) {
    // Releases the previous frame's texture first; on failure the slot stays empty.
    textureOut->reset();
    // The whole buffer's size is used, not that of one plane, and plane index 0 is passed below.
    const auto width = static_cast<GLsizei>(CVPixelBufferGetWidth(pixelBuffer));
    const auto height = static_cast<GLsizei>(CVPixelBufferGetHeight(pixelBuffer));
    CVOpenGLESTextureRef texture;
    // The cache stores "BGRA" and 32ARGB alike so that sampling gives the true colours.
    const CVReturn status = CVOpenGLESTextureCacheCreateTextureFromImage(
        textureCache_, pixelBuffer, nullptr, GL_TEXTURE_2D, GL_RGBA, width, height, GL_BGRA_EXT, GL_UNSIGNED_BYTE, 0,
        &texture);
    if (status != kCVReturnSuccess || !texture) return false;
    // The parameters are set on GL_TEXTURE_2D and reach this texture because it was created with
    // that target.
    glBindTexture(CVOpenGLESTextureGetTarget(texture), CVOpenGLESTextureGetName(texture));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    *textureOut = std::move(texture);
    return true;
}

bool TRVMPRGBTextureCache::uploadFrameToTextures(const TRVVideoRenderFrame& frame) {
    auto buffer = std::dynamic_pointer_cast<TRVPixelBuffer>(frame.buffer());
    if (!buffer) return false;
    // Not a TRVPixelBuffer gives false and leaves the previous texture in place.
    return loadTexture(&inputImageTextureRef_, buffer->pixelBuffer());
}

void TRVMPRGBTextureCache::releaseTextures() { inputImageTextureRef_.reset(); }

GLuint TRVMPRGBTextureCache::inputImageTexture() const {
    return inputImageTextureRef_ ? CVOpenGLESTextureGetName(inputImageTextureRef_) : 0;
}
