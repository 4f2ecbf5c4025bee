/*
 * A view that drives drawing and takes presented frames. While it is not paused and
 * preferredFramesPerSecond is positive, a main-queue timer calls the delegate's drawInMTKView.
 * currentRenderPassDescriptor makes a new BGRA8 target for each frame and wraps it in
 * currentDrawable. MTLCommandBufferPresentDrawable makes presenting one of a command buffer's
 * commands, and present stores the texture as presentedTexture. Every field is read and written
 * under mutex_.
 */
#include "Platform/MetalKit/MTKView.h"

void MTKDrawable::present() {
    // The drawable holds the view weakly, so presenting after the view is gone does nothing.
    if (auto view = view_.lock()) view->presented(texture_);
}

void MTLCommandBufferPresentDrawable(MTLCommandBuffer& commandBuffer, const std::shared_ptr<MTKDrawable>& drawable) {
    // Presenting happens on the queue's worker when the buffer executes, not at this call; a null
    // drawable records nothing.
    if (drawable) commandBuffer.encode([drawable] { drawable->present(); });
}

// No timer starts here; one is made only when the paused state or the frame rate is set.
MTKView::MTKView(const CGRect& frame) : UIView(frame), drawableSize_(frame.size) {}

MTKView::~MTKView() {
    // The handler holds only a weak pointer, so a tick that still arrives after this does nothing.
    if (timer_) dispatch_source_cancel(timer_);
}

std::shared_ptr<MTLDevice> MTKView::device() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return device_;
}

void MTKView::setDevice(std::shared_ptr<MTLDevice> device) {
    std::lock_guard<std::mutex> lock(mutex_);
    device_ = std::move(device);
}

CGSize MTKView::drawableSize() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return drawableSize_;
}

void MTKView::setDrawableSize(CGSize size) {
    std::shared_ptr<MTKViewDelegate> receiver;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (size == drawableSize_) return;
        drawableSize_ = size;
        receiver = delegate_.lock();
    }
    // The delegate is called outside the lock so it can read the view without deadlocking, and the
    // new size is already stored when it runs. Setting an equal size calls nothing.
    if (receiver) receiver->mtkViewDrawableSizeWillChange(*this, size);
}

int64_t MTKView::preferredFramesPerSecond() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return preferredFramesPerSecond_;
}

void MTKView::setPreferredFramesPerSecond(int64_t fps) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        preferredFramesPerSecond_ = fps;
    }
    // Called after the lock is released, because updateTimer takes the same non-recursive mutex.
    updateTimer();
}

bool MTKView::autoResizeDrawable() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return autoResizeDrawable_;
}

void MTKView::setAutoResizeDrawable(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    autoResizeDrawable_ = on;
}

bool MTKView::isPaused() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return paused_;
}

void MTKView::setPaused(bool paused) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        paused_ = paused;
    }
    updateTimer();
}

int64_t MTKView::contentMode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return contentMode_;
}

void MTKView::setContentMode(int64_t mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    contentMode_ = mode;
}

std::shared_ptr<MTKViewDelegate> MTKView::delegate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return delegate_.lock();
}

void MTKView::setDelegate(std::weak_ptr<MTKViewDelegate> delegate) {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate_ = std::move(delegate);
}

void MTKView::updateTimer() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each call replaces any running timer, so changing the frame rate restarts the ticks.
    if (timer_) {
        dispatch_source_cancel(timer_);
        timer_ = nullptr;
    }
    if (paused_ || preferredFramesPerSecond_ <= 0) return;
    timer_ = dispatch_source_create_timer(dispatch_get_main_queue());
    // The interval is in nanoseconds: 60 fps gives 16666666, with a tenth of that as leeway, and
    // the first tick comes one interval from now.
    const uint64_t interval = 1'000'000'000ull / static_cast<uint64_t>(preferredFramesPerSecond_);
    // A weak pointer keeps the timer's handler from holding the view alive.
    std::weak_ptr<MTKView> weakSelf = std::static_pointer_cast<MTKView>(shared_from_this());
    dispatch_source_set_timer(timer_, dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(interval)), interval,
                              interval / 10);
    dispatch_source_set_event_handler(timer_, [weakSelf] {
        if (auto self = weakSelf.lock()) self->draw();
    });
    dispatch_resume(timer_);
}

std::shared_ptr<MTLRenderPassDescriptor> MTKView::currentRenderPassDescriptor() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Written as !(x >= 1) so that a NaN size is also rejected; fractional sizes are truncated, so
    // 99.7 becomes 99.
    if (!device_ || !(drawableSize_.width >= 1) || !(drawableSize_.height >= 1)) return nullptr;
    auto descriptor = MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(
        MTLPixelFormatBGRA8Unorm, static_cast<size_t>(drawableSize_.width), static_cast<size_t>(drawableSize_.height),
        false);
    descriptor.usage = MTLTextureUsageRenderTarget | MTLTextureUsageShaderRead;
    auto texture = device_->newTextureWithDescriptor(descriptor);
    if (!texture) return nullptr;
    // Every call allocates a new texture and replaces currentDrawable, so call this once per frame
    // before taking currentDrawable.
    currentDrawable_ = std::make_shared<MTKDrawable>(texture, std::static_pointer_cast<MTKView>(shared_from_this()));
    auto pass = MTLRenderPassDescriptor::renderPassDescriptor();
    pass->colorAttachments[0].texture = texture;
    pass->colorAttachments[0].loadAction = MTLLoadActionClear;
    pass->colorAttachments[0].clearColor = MTLClearColorMake(0, 0, 0, 1);
    pass->colorAttachments[0].storeAction = MTLStoreActionStore;
    return pass;
}

std::shared_ptr<MTKDrawable> MTKView::currentDrawable() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return currentDrawable_;
}

void MTKView::draw() {
    // delegate() takes and releases the lock, so drawInMTKView runs unlocked and may call back
    // into the view.
    if (auto receiver = delegate()) receiver->drawInMTKView(*this);
}

void MTKView::presented(std::shared_ptr<MTLTexture> texture) {
    std::lock_guard<std::mutex> lock(mutex_);
    presentedTexture_ = std::move(texture);
}

std::shared_ptr<MTLTexture> MTKView::presentedTexture() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return presentedTexture_;
}
