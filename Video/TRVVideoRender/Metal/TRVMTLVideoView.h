#pragma once
// A preview view that draws render frames with Metal: it holds an MTKView (its only subview),
// which paces the drawing (30 pictures a second once a renderer is attached). At each draw the
// latest frame handed over is drawn by the renderer of its kind, made at the first frame of that
// kind: RGB for "BGRA" and 32ARGB pixel buffers, NV12 for other pixel buffers, the texture
// renderer for Metal textures, I420 for anything else. One mutex guards the pending frame and
// the whole draw. It speaks TRVVideoRenderer and reports to a TRVVideoViewDelegate like the
// OpenGL ES preview view.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/MetalKit/MTKView.h"
#include "Platform/UIKit/UIView.h"
#include "Video/TRVVideoBasic/Common/TRVVideoRendererBase.h"
#include "Video/TRVVideoBasic/Common/TRVVideoViewDelegate.h"
#include "Video/TRVVideoRender/Metal/TRVMTLRenderer.h"

class TRVMTLVideoView : public UIView,
                        public TRVVideoRendererBase,
                        public MTKViewDelegate,
                        public TRVMTLRendererDelegate {
public:
    // A configured view.
    static std::shared_ptr<TRVMTLVideoView> create(const CGRect& frame);
    explicit TRVMTLVideoView(const CGRect& frame);

    static bool isMetalAvailable() { return MTLCreateSystemDefaultDevice() != nullptr; }
    static std::shared_ptr<MTKView> createMetalView(const CGRect& frame) { return std::make_shared<MTKView>(frame); }

    void configure();
    void layoutSubviews() override;

    // TRVVideoRenderer.
    void setSize(CGSize size) override;
    void renderFrame(std::shared_ptr<TRVVideoRenderFrame> frame) override;

    // MTKViewDelegate: the draw (main thread).
    void drawInMTKView(MTKView& view) override;
    // TRVMTLRendererDelegate.
    void renderReallyBegin(uint64_t ms) override;
    void renderReallyEnd(uint64_t ms) override;

    void setRotationOverride(std::optional<int64_t> rotation);
    int64_t frameRotation() const;
    // videoFrameSize, its sides exchanged when exactly one of the frame's own rotation and
    // frameRotation is 0 or 180.
    CGSize drawableSize() const;
    bool enabled() const { return !metalView_->isPaused(); }
    void setEnabled(bool enabled) { metalView_->setPaused(!enabled); }
    int64_t videoContentMode() const { return metalView_->contentMode(); }
    void setVideoContentMode(int64_t mode) { metalView_->setContentMode(mode); }

    const std::shared_ptr<MTKView>& metalView() const { return metalView_; }
    CGSize videoFrameSize() const;

private:
    template <typename R>
    std::shared_ptr<TRVMTLRenderer> ensure(std::shared_ptr<R>& renderer);

    std::shared_ptr<MTKView> metalView_;
    mutable std::mutex mutex_;  // the pending frame and the whole draw; the fields below
    std::shared_ptr<TRVMTLI420Renderer> rendererI420_;
    std::shared_ptr<TRVMTLNV12Renderer> rendererNV12_;
    std::shared_ptr<TRVMTLRGBRenderer> rendererRGB_;
    std::shared_ptr<TRVMTLTextureRenderer> renderTexture_;
    std::shared_ptr<TRVVideoRenderFrame> videoFrame_;
    std::optional<int64_t> lastFrameTimeNs_;
    std::optional<int64_t> rotationOverride_;
    CGSize videoFrameSize_{};
};
