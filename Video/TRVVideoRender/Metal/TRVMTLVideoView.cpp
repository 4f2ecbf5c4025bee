/*
 * A UIView that shows render frames through an MTKView subview filling its bounds, acting as that
 * view's draw delegate. renderFrame keeps only the latest frame, under the mutex. At each paced
 * draw, drawInMTKView picks and lazily makes a renderer by buffer kind, passes it the rotation
 * override and the bounds, and records the timestamp so an unchanged frame is not drawn twice.
 * setSize and setRotationOverride resize the MTKView's drawable, exchanging its sides when the
 * effective rotation turns the picture sideways, and timing events go to the view's delegate.
 */
#include "Video/TRVVideoRender/Metal/TRVMTLVideoView.h"

#include "Platform/Dispatch/Dispatch.h"
#include "Video/TRVVideoBasic/Common/TRVMTLTexture.h"
#include "Video/TRVVideoBasic/Common/TRVPixelBuffer.h"

// Built in two steps because configure calls shared_from_this, which needs the object already
// owned by a shared_ptr.
std::shared_ptr<TRVMTLVideoView> TRVMTLVideoView::create(const CGRect& frame) {
    auto view = std::make_shared<TRVMTLVideoView>(frame);
    view->configure();
    return view;
}

TRVMTLVideoView::TRVMTLVideoView(const CGRect& frame) : UIView(frame), metalView_(createMetalView(bounds())) {}

void TRVMTLVideoView::configure() {
    metalView_->setDelegate(std::static_pointer_cast<TRVMTLVideoView>(shared_from_this()));
    // Flexible on every side and in both dimensions, so the Metal view follows this view's size.
    metalView_->setAutoresizingMask(UIViewAutoresizingFlexibleLeftMargin | UIViewAutoresizingFlexibleWidth |
                                    UIViewAutoresizingFlexibleRightMargin | UIViewAutoresizingFlexibleTopMargin |
                                    UIViewAutoresizingFlexibleHeight | UIViewAutoresizingFlexibleBottomMargin);
    setAutoresizesSubviews(true);
    addSubview(metalView_);
}

CGSize TRVMTLVideoView::videoFrameSize() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return videoFrameSize_;
}

void TRVMTLVideoView::setRotationOverride(std::optional<int64_t> rotation) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rotationOverride_ = rotation;
    }
    // The drawable's orientation depends on the override, so it is recomputed at once.
    metalView_->setDrawableSize(drawableSize());
    setNeedsLayout();
}

int64_t TRVMTLVideoView::frameRotation() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (rotationOverride_) return *rotationOverride_;
    return videoFrame_ ? static_cast<int64_t>(videoFrame_->rotation()) : 0;
}

// frameRotation takes the mutex itself, so it is called before the lock here: std::mutex is not
// recursive.
CGSize TRVMTLVideoView::drawableSize() const {
    const int64_t effective = frameRotation();
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t own = videoFrame_ ? static_cast<int64_t>(videoFrame_->rotation()) : 0;
    const bool ownUpright = own == 0 || own == 180;
    const bool effectiveUpright = effective == 0 || effective == 180;
    CGSize size = videoFrameSize_;
    // Example: a 1280x720 size with the frame at 0 and an override of 90 gives 720x1280; a frame
    // at 90 with an override of 270 stays 1280x720, since both are sideways.
    if (ownUpright != effectiveUpright) std::swap(size.width, size.height);
    return size;
}

void TRVMTLVideoView::layoutSubviews() {
    metalView_->setFrame(bounds());
    const CGSize frameSize = videoFrameSize();
    // Until a video size is known (0x0), the drawable simply follows the view's bounds.
    metalView_->setDrawableSize(frameSize.width == 0 && frameSize.height == 0 ? bounds().size : drawableSize());
}

void TRVMTLVideoView::setSize(CGSize size) {
    std::weak_ptr<TRVMTLVideoView> weakSelf = std::static_pointer_cast<TRVMTLVideoView>(shared_from_this());
    // The change is applied on the main queue; if the view has already been freed, it is dropped.
    dispatch_async(dispatch_get_main_queue(), [weakSelf, size] {
        auto self = weakSelf.lock();
        if (!self) return;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->videoFrameSize_ = size;
        }
        self->metalView_->setDrawableSize(self->drawableSize());
        self->setNeedsLayout();
        if (auto receiver = self->delegate()) receiver->videoViewDidChangeVideoSize(self.get(), size);
    });
}

void TRVMTLVideoView::renderFrame(std::shared_ptr<TRVVideoRenderFrame> frame) {
    // While the Metal view is paused, incoming frames are dropped.
    if (!frame || !enabled()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // A frame not yet drawn is replaced, so only the newest one is drawn.
    videoFrame_ = std::move(frame);
    if (auto receiver = delegate()) receiver->videoViewRenderDispatchBegin(this, TRVRenderTimeMs());
}

template <typename R>
std::shared_ptr<TRVMTLRenderer> TRVMTLVideoView::ensure(std::shared_ptr<R>& renderer) {
    // Made once per kind; if attaching to the view fails, the pointer is reset so the next frame
    // of that kind tries again.
    if (!renderer) {
        renderer = std::make_shared<R>();
        renderer->setShaderType(shaderType());
        if (!renderer->addRenderingDestination(metalView_)) renderer.reset();
    }
    return renderer;
}

void TRVMTLVideoView::drawInMTKView(MTKView& view) {
    std::lock_guard<std::mutex> lock(mutex_);
    const CGRect viewBounds = view.bounds();
    // Skips the draw when there is no frame or buffer, when this frame was already drawn (same
    // timestamp), or when the bounds are empty or NaN.
    if (!videoFrame_ || !videoFrame_->buffer() || (lastFrameTimeNs_ && *lastFrameTimeNs_ == videoFrame_->timeStampNs()) ||
        !(viewBounds.size.width > 0) || !(viewBounds.size.height > 0)) {
        return;
    }
    auto receiver = delegate();
    if (receiver) receiver->videoViewRenderDispatchEnd(this, TRVRenderTimeMs());
    std::shared_ptr<TRVMTLRenderer> renderer;
    const auto& buffer = videoFrame_->buffer();
    if (auto pixels = std::dynamic_pointer_cast<TRVPixelBuffer>(buffer)) {
        const OSType format = CVPixelBufferGetPixelFormatType(pixels->pixelBuffer());
        // Only "BGRA" and 32ARGB pixel buffers use the RGB renderer; every other pixel format goes
        // to NV12.
        renderer = format == kCVPixelFormatType_32BGRA || format == kCVPixelFormatType_32ARGB ? ensure(rendererRGB_)
                                                                                               : ensure(rendererNV12_);
    } else if (std::dynamic_pointer_cast<TRVMTLTexture>(buffer)) {
        renderer = ensure(renderTexture_);
    } else {
        renderer = ensure(rendererI420_);
    }
    if (!renderer) return;
    if (receiver) receiver->videoViewRenderDuration(this, TRVRenderTimeMs());
    // Set on every draw so the renderer's begin and end reports reach this view's delegate.
    renderer->setDelegate(std::static_pointer_cast<TRVMTLVideoView>(shared_from_this()));
    renderer->setRotationOverride(rotationOverride_);
    renderer->updateViewBounds(viewBounds);
    renderer->drawFrame(videoFrame_);
    // Recorded after drawFrame, so later draws skip this frame until a newer timestamp arrives.
    lastFrameTimeNs_ = videoFrame_->timeStampNs();
}

void TRVMTLVideoView::renderReallyBegin(uint64_t ms) {
    // Called within the draw, with the mutex held.
    if (auto receiver = delegate()) receiver->videoViewRenderReallyBegin(this, ms);
}

void TRVMTLVideoView::renderReallyEnd(uint64_t ms) {
    if (auto receiver = delegate()) receiver->videoViewRenderReallyEnd(this, ms);
}
