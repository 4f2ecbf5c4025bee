/*
 * Uploads each I420 picture into three single-channel GL textures, taken in alternating sets of
 * three from six textures made in the constructor. uploadFrameToTextures converts the buffer,
 * switches sets and calls uploadPlane for Y, U and V. uploadPlane chooses a direct upload, a
 * row-length upload or a row-by-row copy, based on the stride and the context's API.
 */
#include "Video/TRVVideoRender/OpenGL/TRVI420TextureCache.h"

#include <cstring>

#include "Video/TRVVideoBasic/Common/TRVI420Buffer.h"

TRVI420TextureCache::TRVI420TextureCache(const EAGLContextPtr& context) {
    // A null or ES 2 context gives false, so padded rows are then copied.
    hasUnpackRowLength_ = context && context->API() == kEAGLRenderingAPIOpenGLES3;
    // An alignment of 1 lets odd row widths, such as a 45-byte chroma row, be read without padding
    // to 4.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    setupTextures();
}

TRVI420TextureCache::~TRVI420TextureCache() { glDeleteTextures(6, textures_); }

void TRVI420TextureCache::setupTextures() {
    glGenTextures(6, textures_);
    for (GLuint texture : textures_) setTextureParameters(texture);
}

void TRVI420TextureCache::uploadPlane(const uint8_t* plane, GLuint texture, int64_t width, int64_t height,
                                      int64_t stride) {
    glBindTexture(GL_TEXTURE_2D, texture);
    const auto w = static_cast<GLsizei>(width);
    const auto h = static_cast<GLsizei>(height);
    // Rows with no padding are uploaded straight from the plane.
    if (stride == width) {
        glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, w, h, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE, plane);
    } else if (hasUnpackRowLength_) {
        glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(stride));
        glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, w, h, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE, plane);
        // Reset to 0 so later uploads of unpadded rows are not read with this stride.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    } else {
        // For example, width 100, height 50 and stride 128 copy 100 bytes of each 128-byte row
        // into a 5000-byte buffer; the buffer only grows.
        const size_t needed = static_cast<size_t>(width) * static_cast<size_t>(height);
        if (planeBuffer_.size() < needed) planeBuffer_.resize(needed);
        uint8_t* dst = planeBuffer_.data();
        for (int64_t row = 0; row < height; ++row)
            std::memcpy(dst + row * width, plane + row * stride, static_cast<size_t>(width));
        glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, w, h, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE, planeBuffer_.data());
        ++packedUploads_;
    }
}

bool TRVI420TextureCache::uploadFrameToTextures(const TRVVideoRenderFrame& frame) {
    if (!frame.buffer()) return false;
    // Alternates 0, 1, 0, …, so the texture getters used after this call return the set written
    // here.
    currentTextureSet_ = (currentTextureSet_ + 1) % 2;
    auto i420 = frame.buffer()->toI420();
    // Empty or unconvertible pictures upload nothing and return false.
    if (!i420 || i420->width() <= 0 || i420->height() <= 0) return false;
    const int64_t width = i420->width();
    const int64_t height = i420->height();
    const int64_t chromaWidth = i420->chromaWidth();
    const int64_t chromaHeight = i420->chromaHeight();
    if (i420->strideY() != width || i420->strideU() != chromaWidth || i420->strideV() != chromaWidth)
        planeBuffer_.resize(static_cast<size_t>(width * height));
    uploadPlane(i420->dataY(), yTexture(), width, height, i420->strideY());
    uploadPlane(i420->dataU(), uTexture(), chromaWidth, chromaHeight, i420->strideU());
    uploadPlane(i420->dataV(), vTexture(), chromaWidth, chromaHeight, i420->strideV());
    return true;
}
