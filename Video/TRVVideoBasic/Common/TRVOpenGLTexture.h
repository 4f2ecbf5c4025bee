#pragma once
// A picture held by an OpenGL ES texture name (valid in the share group where it was made).

#include <GLES3/gl3.h>

#include <cstdint>
#include <memory>

#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/CoreVideo/CVPixelBuffer.h"
#include "Video/TRVVideoBasic/Common/TRVVideoFrameBuffer.h"

class TRVOpenGLTexture : public TRVVideoFrameBuffer {
public:
    // The size, truncated, is the adapted and the crop size; crop origin (0, 0).
    TRVOpenGLTexture(GLuint openglTexture, CGSize size);
    TRVOpenGLTexture(GLuint openglTexture, int64_t adaptedWidth, int64_t adaptedHeight, int64_t cropWidth,
                     int64_t cropHeight, int64_t cropX, int64_t cropY);

    GLuint openglTexture() const { return openglTexture_; }
    int64_t cropX() const { return cropX_; }
    int64_t cropY() const { return cropY_; }
    int64_t cropWidth() const { return cropWidth_; }
    int64_t cropHeight() const { return cropHeight_; }
    int64_t width() const override { return width_; }
    int64_t height() const override { return height_; }
    int64_t bufferWidth() const { return bufferWidth_; }
    int64_t bufferHeight() const { return bufferHeight_; }
    // The read-back buffer ("BGRA", width x height), made on the first toI420; null before.
    const CVPixelBufferRef& pixelBuffer() const { return pixelBuffer_; }
    int64_t bytesPerRow() const { return bytesPerRow_; }

    // Reads the texture back (a GL context of its share group must be current on the calling
    // thread, and the GPU work that wrote it must be complete) and converts it. The texture's
    // first row becomes the picture's top row.
    std::shared_ptr<TRVI420Buffer> toI420() override;

private:
    GLuint openglTexture_ = 0;
    int64_t cropX_ = 0;
    int64_t cropY_ = 0;
    int64_t cropWidth_ = 0;
    int64_t cropHeight_ = 0;
    int64_t width_ = 0;
    int64_t height_ = 0;
    int64_t bufferWidth_ = 0;
    int64_t bufferHeight_ = 0;
    CVPixelBufferRef pixelBuffer_;
    int64_t bytesPerRow_ = 0;
};
