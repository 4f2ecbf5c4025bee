#pragma once
// The end of the encode branch: turns the picture into a bi-planar 4:2:0 pixel buffer for the
// encoder (the format the encoders take, so no CPU conversion follows).
//
// The picture is converted by a shader pass and read back into a pixel buffer of a bounded pool
// once the GPU has finished (no zero-copy path here). A buffer is handed to the delegate only
// complete; it goes back to the pool when its last holder lets go, and the step never writes
// into a buffer that someone still holds. When every buffer of the pool is held (an encoder that
// stalls) the frame is dropped instead of growing the pool.
//
// The buffers carry the video-range or full-range tag that the head sets for the frame's input:
// the conversion gives back the values an NV12 input had, so the tag stays what it was.

#include <GLES3/gl3.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Platform/CoreVideo/CVPixelBufferPool.h"
#include "Video/TRVVideoMProcessor/Base/Operation/TRVImageConsumer.h"
#include "Video/TRVVideoMProcessor/OpenGL/Operation/TRVGLNV12ReadBack.h"
#include "Video/TRVVideoMProcessor/OpenGL/Operation/TRVGLOperationDelegates.h"

class TRVGLEncodeOperation : public TRVImageConsumer {
public:
    // Pixel buffers of one size alive at once, at most.
    static constexpr size_t kMaximumPixelBuffers = 8;

    TRVGLEncodeOperation();
    ~TRVGLEncodeOperation() override;

    void newTextureAvailable(const TRVTexture& texture, int64_t fromSourceIndex) override;

    // The pool for the current size and output format.
    void createFBO();
    void freeFBO();

    // The pixel format of the next buffers: kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange or
    // ...FullRange (the default); processing queue.
    void setOutputPixelFormat(OSType format);
    OSType outputPixelFormat() const { return outputFormat_; }

    std::shared_ptr<TRVGLEncodeOperationDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<TRVGLEncodeOperationDelegate> delegate) { delegate_ = std::move(delegate); }

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    const CVPixelBufferPoolRef& pixelBufferPool() const { return pool_; }
    // Frames dropped because every pixel buffer was held.
    uint64_t droppedFrameCount() const { return droppedFrames_; }

private:
    // A free pixel buffer of the pool into renderTarget_; false (frame dropped) when none.
    bool takePixelBuffer();

    std::unique_ptr<TRVGLNV12ReadBack> readBack_;
    OSType outputFormat_;
    int32_t width_ = 0;
    int32_t height_ = 0;
    CVPixelBufferPoolRef pool_;
    CVPixelBufferRef renderTarget_;
    uint64_t droppedFrames_ = 0;
    std::weak_ptr<TRVGLEncodeOperationDelegate> delegate_;
};
