/*
 * Wraps one Core Video texture cache made for an OpenGL ES context and turns each NV12 frame into
 * two GL textures: plane 0 as luminance and plane 1 as luminance-alpha chroma, both with linear
 * filtering and edge clamping. initWithContext makes the cache, uploadFrameToTextures fills the y
 * and uv slots through loadTexture, and yTexture and uvTexture hand out their GL names.
 * releaseTextures, also run by the destructor, empties both slots.
 */
#include "Video/TRVVideoMProcessor/OpenGL/TRVMPNV12TextureCache.h"

#include "Video/TRVVideoBasic/Common/TRVPixelBuffer.h"

namespace {

// The texture is bound to its own target, but the parameters are set on GL_TEXTURE_2D, so they
// reach it only because loadTexture asks the cache for GL_TEXTURE_2D textures.
void setSampling(const CVOpenGLESTextureRef& texture) {
    glBindTexture(CVOpenGLESTextureGetTarget(texture), CVOpenGLESTextureGetName(texture));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

}  // namespace

std::shared_ptr<TRVMPNV12TextureCache> TRVMPNV12TextureCache::initWithContext(
    const std::shared_ptr<EAGLContext>& context) {
    CVOpenGLESTextureCacheRef cache;
    // A failed status and a success that still leaves no cache are both answered with null.
    if (CVOpenGLESTextureCacheCreate(nullptr, context, nullptr, &cache) != kCVReturnSuccess || !cache) return nullptr;
    return std::make_shared<TRVMPNV12TextureCache>(std::move(cache), Key{});
}

TRVMPNV12TextureCache::TRVMPNV12TextureCache(CVOpenGLESTextureCacheRef cache, Key) : textureCache_(std::move(cache)) {}

TRVMPNV12TextureCache::~TRVMPNV12TextureCache() { releaseTextures(); }

bool TRVMPNV12TextureCache::loadTexture(CVOpenGLESTextureRef* textureOut, const CVPixelBufferRef& pixelBuffer,
                                        size_t planeIndex, GLenum pixelFormat) {
    // Emptying the slot first releases the previous frame's texture before the new one is made,
    // and leaves the slot empty if creation fails.
    textureOut->reset();
    // Sizes are per plane; for a 1280x720 NV12 buffer plane 0 gives 1280x720 and plane 1 gives
    // 640x360, each chroma texel holding two bytes.
    const auto width = static_cast<GLsizei>(CVPixelBufferGetWidthOfPlane(pixelBuffer, planeIndex));
    const auto height = static_cast<GLsizei>(CVPixelBufferGetHeightOfPlane(pixelBuffer, planeIndex));
    CVOpenGLESTextureRef texture;
    // The same GL enum serves as internal format and format, at one unsigned byte per channel.
    const CVReturn status = CVOpenGLESTextureCacheCreateTextureFromImage(
        textureCache_, pixelBuffer, nullptr, GL_TEXTURE_2D, static_cast<GLint>(pixelFormat), width, height,
        pixelFormat, GL_UNSIGNED_BYTE, planeIndex, &texture);
    if (status != kCVReturnSuccess || !texture) return false;
    setSampling(texture);
    *textureOut = std::move(texture);
    return true;
}

bool TRVMPNV12TextureCache::uploadFrameToTextures(const TRVVideoRenderFrame& frame) {
    auto buffer = std::dynamic_pointer_cast<TRVPixelBuffer>(frame.buffer());
    if (!buffer) return false;
    const auto& pixelBuffer = buffer->pixelBuffer();
    // If plane 0 fails, plane 1 is not loaded and false is returned.
    if (!loadTexture(&yTextureRef_, pixelBuffer, 0, GL_LUMINANCE)) return false;
    return loadTexture(&uvTextureRef_, pixelBuffer, 1, GL_LUMINANCE_ALPHA);
}

void TRVMPNV12TextureCache::releaseTextures() {
    yTextureRef_.reset();
    uvTextureRef_.reset();
}

// 0 stands for an empty slot.
GLuint TRVMPNV12TextureCache::yTexture() const { return yTextureRef_ ? CVOpenGLESTextureGetName(yTextureRef_) : 0; }

GLuint TRVMPNV12TextureCache::uvTexture() const {
    return uvTextureRef_ ? CVOpenGLESTextureGetName(uvTextureRef_) : 0;
}
