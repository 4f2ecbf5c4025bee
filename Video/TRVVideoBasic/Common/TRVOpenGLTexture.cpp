/*
 * Reads an OpenGL ES texture back for the shared I420 path. readPixels attaches the texture to a
 * temporary framebuffer, reads it as RGBA with glReadPixels, and reorders the bytes into the BGRA
 * layout the read-back buffer expects. The previous framebuffer binding and any changed pack
 * alignment are put back, so the caller's GL state stays as it was.
 */
#include "Video/TRVVideoBasic/Common/TRVOpenGLTexture.h"

#include <GLES2/gl2ext.h>
#include <libyuv/planar_functions.h>

#include <vector>

#include "Platform/Foundation/NSLog.h"

namespace {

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
        // Alignment 1 makes each row exactly width * 4 bytes, which matches the vector's size and
        // the width * 4 source stride handed to libyuv.
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4);
        glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        glPixelStorei(GL_PACK_ALIGNMENT, oldAlignment);
        ok = glGetError() == GL_NO_ERROR;
        // libyuv "ABGR" is memory order R, G, B, A; "ARGB" is B, G, R, A.
        if (ok) libyuv::ABGRToARGB(rgba.data(), width * 4, dst, dstStride, width, height);
    }
    // Runs whether or not the read worked, so the temporary framebuffer is never left bound or
    // allocated.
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
    : TRVTextureFrameBuffer(adaptedWidth, adaptedHeight, cropWidth, cropHeight, cropX, cropY),
      openglTexture_(openglTexture) {}

// Here bufferWidth and bufferHeight equal the adapted size, because the texture base class passes
// the adapted size as the buffer size.
bool TRVOpenGLTexture::readPixels(uint8_t* bgra, int64_t bytesPerRow) {
    if (readTexture(openglTexture_, static_cast<int>(bufferWidth()), static_cast<int>(bufferHeight()), bgra,
                    static_cast<int>(bytesPerRow)))
        return true;
    NSLog("failed to read texture %u back", openglTexture_);
    return false;
}
