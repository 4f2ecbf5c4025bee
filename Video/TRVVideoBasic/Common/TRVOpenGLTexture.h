#pragma once
// A picture held by an OpenGL ES texture name (valid in the share group where it was made).

#include <GLES3/gl3.h>

#include <cstdint>
#include <memory>

#include "Platform/CoreGraphics/CGGeometry.h"
#include "Video/TRVVideoBasic/Common/TRVTextureFrameBuffer.h"

class TRVOpenGLTexture : public TRVTextureFrameBuffer {
public:
    // The size, truncated, is the adapted and the crop size; crop origin (0, 0).
    TRVOpenGLTexture(GLuint openglTexture, CGSize size);
    TRVOpenGLTexture(GLuint openglTexture, int64_t adaptedWidth, int64_t adaptedHeight, int64_t cropWidth,
                     int64_t cropHeight, int64_t cropX, int64_t cropY);

    GLuint openglTexture() const { return openglTexture_; }

private:
    // Reads the texture back (a GL context of its share group must be current on the thread that
    // calls toI420, and the GPU work that wrote it must be complete). The texture's first row
    // becomes the picture's top row.
    bool readPixels(uint8_t* bgra, int64_t bytesPerRow) override;

    GLuint openglTexture_ = 0;
};
