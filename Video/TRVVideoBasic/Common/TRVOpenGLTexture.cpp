#include "Video/TRVVideoBasic/Common/TRVOpenGLTexture.h"

#include <GLES2/gl2ext.h>
#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>

#include <vector>

#include "Platform/Foundation/NSLog.h"
#include "Video/TRVVideoBasic/Common/TRVMutableI420Buffer.h"

namespace {

bool sizeInRange(int64_t n) { return n >= 1 && n <= static_cast<int64_t>(kCVPixelBufferMaximumDimension); }

// Reads width x height pixels of the texture (its first row first) as B, G, R, A bytes into dst.
bool readTexture(GLuint texture, int width, int height, uint8_t* dst, int dstStride) {
    GLint oldFramebuffer = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &oldFramebuffer);
    GLuint framebuffer = 0;
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    bool ok = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    if (ok) {
        GLint oldAlignment = 4;
        glGetIntegerv(GL_PACK_ALIGNMENT, &oldAlignment);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4);
        glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        glPixelStorei(GL_PACK_ALIGNMENT, oldAlignment);
        ok = glGetError() == GL_NO_ERROR;
        // libyuv "ABGR" is memory order R, G, B, A; "ARGB" is B, G, R, A.
        if (ok) libyuv::ABGRToARGB(rgba.data(), width * 4, dst, dstStride, width, height);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(oldFramebuffer));
    glDeleteFramebuffers(1, &framebuffer);
    return ok;
}

}  // namespace

TRVOpenGLTexture::TRVOpenGLTexture(GLuint openglTexture, CGSize size)
    : TRVOpenGLTexture(openglTexture, static_cast<int64_t>(size.width), static_cast<int64_t>(size.height),
                       static_cast<int64_t>(size.width), static_cast<int64_t>(size.height), 0, 0) {}

TRVOpenGLTexture::TRVOpenGLTexture(GLuint openglTexture, int64_t adaptedWidth, int64_t adaptedHeight,
                                   int64_t cropWidth, int64_t cropHeight, int64_t cropX, int64_t cropY)
    : openglTexture_(openglTexture),
      cropX_(cropX & ~int64_t{1}),
      cropY_(cropY & ~int64_t{1}),
      cropWidth_(cropWidth),
      cropHeight_(cropHeight),
      width_(adaptedWidth),
      height_(adaptedHeight),
      bufferWidth_(adaptedWidth),
      bufferHeight_(adaptedHeight) {}

std::shared_ptr<TRVI420Buffer> TRVOpenGLTexture::toI420() {
    if (!sizeInRange(width_) || !sizeInRange(height_)) return std::make_shared<TRVMutableI420Buffer>(0, 0);
    if (!pixelBuffer_) {
        CVPixelBufferAttributes attributes;
        attributes.ioSurfaceBacked = true;
        const CVReturn status = CVPixelBufferCreate(static_cast<size_t>(width_), static_cast<size_t>(height_),
                                                    kCVPixelFormatType_32BGRA, &attributes, &pixelBuffer_);
        if (status != kCVReturnSuccess) NSLog("%d", status);
        bytesPerRow_ = static_cast<int64_t>(CVPixelBufferGetBytesPerRow(pixelBuffer_));
    }
    auto i420 = std::make_shared<TRVMutableI420Buffer>(width_, height_);
    if (!pixelBuffer_) {
        i420->fillBlack();
        return i420;
    }
    CVPixelBufferLockBaseAddress(pixelBuffer_, 0);
    const bool read = readTexture(openglTexture_, static_cast<int>(bufferWidth_), static_cast<int>(bufferHeight_),
                                  static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(pixelBuffer_)),
                                  static_cast<int>(bytesPerRow_));
    CVPixelBufferUnlockBaseAddress(pixelBuffer_, 0);
    if (!read) {
        NSLog("failed to read texture %u back", openglTexture_);
        i420->fillBlack();
        return i420;
    }
    CVPixelBufferLockBaseAddress(pixelBuffer_, kCVPixelBufferLock_ReadOnly);
    libyuv::ARGBToI420(static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(pixelBuffer_)),
                       static_cast<int>(bytesPerRow_), i420->mutableDataY(), static_cast<int>(i420->strideY()),
                       i420->mutableDataU(), static_cast<int>(i420->strideU()), i420->mutableDataV(),
                       static_cast<int>(i420->strideV()), static_cast<int>(width_), static_cast<int>(height_));
    CVPixelBufferUnlockBaseAddress(pixelBuffer_, kCVPixelBufferLock_ReadOnly);
    return i420;
}
