#pragma once
// Copies a Metal texture, or reads the current GL framebuffer, into one reusable BGRA pixel
// buffer (top row first), remade only when the size changes. One per process; its users call it
// from one thread at a time (GL: with the right context current and the framebuffer bound).

#include <GLES3/gl3.h>

#include <cstdint>
#include <memory>

#include "Platform/CoreVideo/CVPixelBuffer.h"
#include "Platform/Metal/MTLTexture.h"

class TRVRenderTestManager {
public:
    static TRVRenderTestManager& sharedRenderTestManager();

    // The texture's region (0, 0, width, height) into the buffer; a texture smaller than the
    // buffer logs "Texture size not equal to screenPixelBuffer" and copies nothing.
    void renderScreenPixelBufferForTexture(const std::shared_ptr<MTLTexture>& texture);
    // width x height of the current framebuffer (its bottom row is the picture's last) into the
    // buffer.
    void renderScreenPixelBufferForTexture(GLuint texture, int64_t width, int64_t height);

    int64_t width() const { return width_; }
    int64_t height() const { return height_; }
    const CVPixelBufferRef& screenPixelBuffer() const { return screenPixelBuffer_; }
    uint64_t bytesPerRow() const { return bytesPerRow_; }

private:
    // A buffer of the stored size when there is none; false (status logged) when none can be made.
    bool ensureBuffer(bool openGLESCompatibility);

    int64_t width_ = 0;
    int64_t height_ = 0;
    CVPixelBufferRef screenPixelBuffer_;
    uint64_t bytesPerRow_ = 0;
};
