#pragma once
// The end of the encode branch: draws the picture into a BGRA pixel buffer for the encoder.
//
// The picture is read back into a pixel buffer of a bounded pool once the GPU has finished (no
// zero-copy path here): straight from the framebuffer that holds it when the graph drew it into
// one, else after drawing it into the step's own texture. A buffer is handed to the
// delegate only complete; it goes back to the pool when its last holder lets go, and the step
// never writes into a buffer that someone still holds. When every buffer of the pool is held
// (an encoder that stalls) the frame is dropped instead of growing the pool.

#include <GLES3/gl3.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Platform/CoreVideo/CVPixelBufferPool.h"
#include "Video/TRVVideoBasic/Base/OpenGL/TRVMPGLHelper.h"
#include "Video/TRVVideoMProcessor/Base/Operation/TRVImageConsumer.h"
#include "Video/TRVVideoMProcessor/OpenGL/Operation/TRVGLOperationDelegates.h"

class TRVDefaultShader;

class TRVGLEncodeOperation : public TRVImageConsumer {
public:
    // Pixel buffers of one size alive at once, at most.
    static constexpr size_t kMaximumPixelBuffers = 8;

    TRVGLEncodeOperation();
    ~TRVGLEncodeOperation() override;

    void newTextureAvailable(const TRVTexture& texture, int64_t fromSourceIndex) override;

    // Framebuffer, render texture and pool for the current size.
    void createFBO();
    void freeFBO();
    // Takes a free pixel buffer of the pool and binds the framebuffer (viewport whole, cleared to
    // opaque black); false when no buffer or no framebuffer is available.
    bool useFBO();

    std::shared_ptr<TRVGLEncodeOperationDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<TRVGLEncodeOperationDelegate> delegate) { delegate_ = std::move(delegate); }

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    const TRVMPGLTextureOptions& textureOptions() const { return textureOptions_; }
    const CVPixelBufferPoolRef& pixelBufferPool() const { return pool_; }
    // Frames dropped because every pixel buffer was held.
    uint64_t droppedFrameCount() const { return droppedFrames_; }

private:
    // A free pixel buffer of the pool into renderTarget_; false (frame dropped) when none.
    bool takePixelBuffer();
    // The texture's framebuffer when the texture is its colour attachment 0, else 0.
    static GLuint framebufferHolding(const TRVTexture& texture);
    // Copies the picture of the source framebuffer into the pixel buffer (waits for the GPU).
    bool readBack(const CVPixelBufferRef& pixelBuffer, GLuint source) const;

    std::unique_ptr<TRVDefaultShader> shader_;
    TRVMPGLTextureOptions textureOptions_;
    int32_t width_ = 0;
    int32_t height_ = 0;
    GLuint frameBuffer_ = 0;
    GLuint frameBufferTexture_ = 0;
    CVPixelBufferPoolRef pool_;
    CVPixelBufferRef renderTarget_;
    uint64_t droppedFrames_ = 0;
    std::weak_ptr<TRVGLEncodeOperationDelegate> delegate_;
};
