#pragma once
// The end of the Metal encode branch: blits the picture (in the frame's command buffer) into a
// BGRA pixel buffer, through a Metal texture over the buffer's memory, and once the command
// buffer has completed hands the buffer to the head on the processing queue.
//
// Buffers come from a bounded pool of the picture size: one that a receiver still holds is never
// written again; when every buffer is held, the frame gets no encode picture. Each frame's buffer
// and texture travel with that frame's completion, so several frames may be in flight.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Platform/CoreVideo/CVMetalTextureCache.h"
#include "Platform/CoreVideo/CVPixelBufferPool.h"
#include "Video/TRVVideoMProcessor/Base/Operation/TRVImageConsumer.h"
#include "Video/TRVVideoMProcessor/Metal/TRVMPRendererProtocols.h"

class TRVEncodeOperation : public TRVImageConsumer {
public:
    // Pixel buffers of one size alive at once, at most.
    static constexpr size_t kMaximumPixelBuffers = 8;

    TRVEncodeOperation();

    void newTextureAvailable(const TRVTexture& texture, int64_t fromSourceIndex) override;
    void setupScreenPixelBufferForDrawable(const TRVTexture& texture, CMTime time);

    std::shared_ptr<TRVEncodeOperationDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<TRVEncodeOperationDelegate> delegate) { delegate_ = std::move(delegate); }
    int64_t width() const { return width_; }
    int64_t height() const { return height_; }
    size_t bytesPerRow() const { return bytesPerRow_; }
    // Frames that got no encode picture because every buffer was held.
    uint64_t droppedFrameCount() const { return droppedFrames_; }

private:
    CVMetalTextureCacheRef textureCache_;
    int64_t width_ = 0;
    int64_t height_ = 0;
    size_t bytesPerRow_ = 0;
    CVPixelBufferPoolRef pool_;
    uint64_t droppedFrames_ = 0;
    std::weak_ptr<TRVEncodeOperationDelegate> delegate_;
};
