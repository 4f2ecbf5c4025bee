#pragma once
// Front of the Metal processing back end (no view despite the name): takes each cropped frame
// on the processing queue, picks a head by the kind of the frame's buffer (NV12 for bi-planar
// and other pixel buffers, RGB for "BGRA" and 32ARGB, I420 for any other buffer), makes the head
// at the first frame of its kind, and passes the head's results to its delegate once the GPU
// has completed them: the encode pixel buffer and the preview texture. Only the work a frame
// needs is done: no preview branch while the delegate wants no preview, and an encode picture
// that would equal the input is the input (handed on in order with the drawn ones).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "Video/TRVVideoBasic/Common/TRVVideoRendererBase.h"
#include "Video/TRVVideoBasic/Common/TRVVideoViewDelegate.h"
#include "Video/TRVVideoMProcessor/Metal/TRVMPRendererProtocols.h"

class TRVMPRenderer;
class TRVMPI420Renderer;
class TRVMPNV12Renderer;
class TRVMPRGBRenderer;

class TRVMPVideoView : public TRVVideoRendererBase,
                       public TRVMPRendererDelegate,
                       public std::enable_shared_from_this<TRVMPVideoView> {
public:
    static std::shared_ptr<TRVMPVideoView> init() { return std::make_shared<TRVMPVideoView>(); }
    // Whether the system has a Metal device.
    static bool isMetalAvailable();
    static std::shared_ptr<TRVMPI420Renderer> createI420Renderer();
    static std::shared_ptr<TRVMPNV12Renderer> createNV12Renderer();
    static std::shared_ptr<TRVMPRGBRenderer> createRGBRenderer();

    // TRVVideoRenderer: setSize stores the crop size at once (the caller's next check sees it)
    // and tells the delegate on the main queue; renderFrame runs on the processing queue.
    void setSize(CGSize size) override;
    void renderFrame(std::shared_ptr<TRVVideoRenderFrame> frame) override;

    // From the heads (processing queue).
    void trvMPProcessor(const CVPixelBufferRef& pixelBuffer, CMTime frameTime) override;
    void trvMPProcessorRender(const std::shared_ptr<MTLTexture>& texture) override;

    CGSize videoFrameSize() const;

    // Processing queue only.
    const std::shared_ptr<TRVMPI420Renderer>& rendererI420() const { return rendererI420_; }
    const std::shared_ptr<TRVMPNV12Renderer>& rendererNV12() const { return rendererNV12_; }
    const std::shared_ptr<TRVMPRGBRenderer>& rendererRGB() const { return rendererRGB_; }
    const std::shared_ptr<TRVVideoRenderFrame>& videoFrame() const { return videoFrame_; }

private:
    // The head of the frame's kind, made and set up when missing; null when it cannot be.
    std::shared_ptr<TRVMPRenderer> headForFrame(const TRVVideoRenderFrame& frame);
    // Hands the input on as the encode picture once every frame committed before it has.
    void handOnInOrder(const CVPixelBufferRef& pixelBuffer, CMTime frameTime);
    template <typename Head>
    std::shared_ptr<TRVMPRenderer> ensure(std::shared_ptr<Head>& head, std::shared_ptr<Head> (*create)());

    std::shared_ptr<TRVMPI420Renderer> rendererI420_;
    std::shared_ptr<TRVMPNV12Renderer> rendererNV12_;
    std::shared_ptr<TRVMPRGBRenderer> rendererRGB_;
    std::shared_ptr<TRVVideoRenderFrame> videoFrame_;
    // Stamp of the last frame handed to a head; none before the first.
    std::optional<int64_t> lastFrameTimeNs_;

    mutable std::mutex mutex_;  // guards videoFrameSize_
    CGSize videoFrameSize_{};
};
