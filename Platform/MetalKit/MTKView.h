#pragma once
// A view that draws with Metal: it holds a drawable texture of drawableSize in its colour pixel
// format and asks its delegate to draw, paced by a timer on the main queue at
// preferredFramesPerSecond while not paused (and at once through draw()). A drawable presented
// by a command buffer becomes the view's shown picture once that buffer has executed.

#include <cstdint>
#include <memory>
#include <mutex>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Metal/Metal.h"
#include "Platform/UIKit/UIView.h"

class MTKView;

class MTKViewDelegate {
public:
    virtual ~MTKViewDelegate() = default;
    virtual void drawInMTKView(MTKView& view) = 0;
    virtual void mtkViewDrawableSizeWillChange(MTKView& /*view*/, CGSize /*size*/) {}
};

// A drawable: its texture and the view it shows in.
class MTKDrawable {
public:
    MTKDrawable(std::shared_ptr<MTLTexture> texture, std::weak_ptr<MTKView> view)
        : texture_(std::move(texture)), view_(std::move(view)) {}
    const std::shared_ptr<MTLTexture>& texture() const { return texture_; }
    void present();

private:
    std::shared_ptr<MTLTexture> texture_;
    std::weak_ptr<MTKView> view_;
};

enum UIViewContentMode : int64_t { UIViewContentModeScaleToFill = 0, UIViewContentModeScaleAspectFit = 1 };

class MTKView : public UIView {
public:
    explicit MTKView(const CGRect& frame);
    ~MTKView() override;

    std::shared_ptr<MTLDevice> device() const;
    void setDevice(std::shared_ptr<MTLDevice> device);
    MTLPixelFormat colorPixelFormat() const { return MTLPixelFormatBGRA8Unorm; }
    CGSize drawableSize() const;
    void setDrawableSize(CGSize size);
    int64_t preferredFramesPerSecond() const;
    // Starts (or restarts) the pacing timer at the rate (0 stops it).
    void setPreferredFramesPerSecond(int64_t fps);
    bool autoResizeDrawable() const;
    void setAutoResizeDrawable(bool on);
    bool isPaused() const;
    void setPaused(bool paused);
    int64_t contentMode() const;
    void setContentMode(int64_t mode);
    std::shared_ptr<MTKViewDelegate> delegate() const;
    void setDelegate(std::weak_ptr<MTKViewDelegate> delegate);

    // A pass over a fresh drawable of drawableSize (null for an empty size or no device); the
    // drawable of that pass is currentDrawable until the next draw.
    std::shared_ptr<MTLRenderPassDescriptor> currentRenderPassDescriptor();
    std::shared_ptr<MTKDrawable> currentDrawable() const;
    // Asks the delegate to draw now (on the calling thread).
    void draw();
    // The texture of the drawable presented last (null before the first).
    std::shared_ptr<MTLTexture> presentedTexture() const;

private:
    friend class MTKDrawable;
    void presented(std::shared_ptr<MTLTexture> texture);
    void updateTimer();

    mutable std::mutex mutex_;
    std::shared_ptr<MTLDevice> device_;
    CGSize drawableSize_{};
    int64_t preferredFramesPerSecond_ = 60;
    bool autoResizeDrawable_ = true;
    bool paused_ = false;
    int64_t contentMode_ = UIViewContentModeScaleToFill;
    std::weak_ptr<MTKViewDelegate> delegate_;
    std::shared_ptr<MTKDrawable> currentDrawable_;
    std::shared_ptr<MTLTexture> presentedTexture_;
    dispatch_source_t timer_;
};

// Schedules the drawable's presentation after the command buffer's other work.
void MTLCommandBufferPresentDrawable(MTLCommandBuffer& commandBuffer, const std::shared_ptr<MTKDrawable>& drawable);
