/*
 * Shows video pictures in a GLKView child whose GL context is in the processing device's share
 * group. Producers call renderFrame or setVideoFrame, which store only the latest picture under
 * frameMutex_ and raise handedOverSequence_. The display-link tick compares that number with
 * drawnSequence_. When a picture is pending or the view is dirty, the tick calls display(), which
 * calls back into glkView(view, rect) and then drawFrame. drawFrame picks a texture cache by
 * buffer kind and hands its textures to the shader. Activity notifications pause the tick and free
 * or rebuild GL state on the main queue, and the destructor hands the GL objects to a main-queue
 * block that frees them with the context current.
 */
#include "Video/TRVVideoRender/OpenGL/TRVEAGLVideoView.h"

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/NSLog.h"
#include "Platform/UIKit/UIApplication.h"
#include "Video/TRVVideoBasic/Base/OpenGL/TRVOpenGLDevice.h"
#include "Video/TRVVideoBasic/Common/TRVOpenGLTexture.h"
#include "Video/TRVVideoBasic/Common/TRVPixelBuffer.h"

namespace {

// The view's GL work belongs to the main queue: run there now or queue it.
void onMainQueue(dispatch_block_t block) {
    // On the main queue the block runs synchronously, so the caller sees its effect before
    // returning; from any other thread it runs later.
    auto main = dispatch_get_main_queue();
    if (main->isCurrent())
        block();
    else
        dispatch_async(main, std::move(block));
}

}  // namespace

std::shared_ptr<TRVEAGLVideoView> TRVEAGLVideoView::initWithFrame(const CGRect& frame) {
    return initWithFrame(frame, nullptr);
}

std::shared_ptr<TRVEAGLVideoView> TRVEAGLVideoView::initWithFrame(const CGRect& frame,
                                                                  std::shared_ptr<TRVVideoViewShading> shader) {
    if (!shader) shader = std::make_shared<TRVDefaultShader>();
    // Key can only be built inside the class, so outside code gets a view only through these
    // factories. configure runs after construction because it needs shared_from_this, which cannot
    // be used while the constructor runs.
    auto view = std::make_shared<TRVEAGLVideoView>(frame, std::move(shader), Key{});
    view->configure();
    return view;
}

TRVEAGLVideoView::TRVEAGLVideoView(const CGRect& frame, std::shared_ptr<TRVVideoViewShading> shader, Key)
    : UIView(frame), shader_(std::move(shader)) {}

void TRVEAGLVideoView::configure() {
    // The drawable has only an RGBA8 colour buffer, with no depth, stencil or multisampling; the
    // draw clears only GL_COLOR_BUFFER_BIT.
    glkView_ = std::make_shared<GLKView>(CGRectZero, nullptr);
    glkView_->setDrawableColorFormat(GLKViewDrawableColorFormatRGBA8888);
    glkView_->setDrawableDepthFormat(GLKViewDrawableDepthFormatNone);
    glkView_->setDrawableStencilFormat(GLKViewDrawableStencilFormatNone);
    glkView_->setDrawableMultisample(GLKViewDrawableMultisampleNone);
    auto self = std::static_pointer_cast<TRVEAGLVideoView>(shared_from_this());
    // With this view as delegate, glkView_->display() calls back into glkView(GLKView&, const
    // CGRect&) on the same thread.
    glkView_->setDelegate(std::static_pointer_cast<GLKViewDelegate>(self));
    glkView_->setClipsToBounds(true);
    // With setNeedsDisplay disabled, the GLKView draws only on an explicit display(), which in
    // this file comes only from the tick.
    glkView_->setEnableSetNeedsDisplay(false);
    glkView_->setAutoresizingMask(UIViewAutoresizingFlexibleLeftMargin | UIViewAutoresizingFlexibleWidth |
                                  UIViewAutoresizingFlexibleRightMargin | UIViewAutoresizingFlexibleTopMargin |
                                  UIViewAutoresizingFlexibleHeight | UIViewAutoresizingFlexibleBottomMargin);
    setAutoresizesSubviews(true);
    addSubview(glkView_);
    // The child starts at the view's bounds after being added; the flexible mask and
    // layoutSubviews keep it there.
    glkView_->setFrame(bounds());

    // Observers and the timer capture a weak pointer so they do not keep the view alive; once it
    // is gone, each callback does nothing.
    std::weak_ptr<TRVEAGLVideoView> weak = self;
    auto center = NSNotificationCenter::defaultCenter();
    resignObserver_ = center->addObserver(UIApplicationWillResignActiveNotification, [weak](const NSNotification&) {
        if (auto view = weak.lock()) view->willResignActive();
    });
    activeObserver_ = center->addObserver(UIApplicationDidBecomeActiveNotification, [weak](const NSNotification&) {
        if (auto view = weak.lock()) view->didBecomeActive();
    });

    timer_ = std::make_unique<TRVDisplayLinkTimer>([weak] {
        if (auto view = weak.lock()) view->displayLinkTimerDidFire();
    });
    // active_ is still false here, so the timer starts paused until setupGL runs.
    updateDisplayLink();

    // If the application is not active at creation, GL setup waits for the became-active
    // notification.
    if (UIApplication::sharedApplication()->applicationState() == UIApplicationStateActive) {
        onMainQueue([weak] {
            if (auto view = weak.lock()) view->setupGL();
        });
    }
}

TRVEAGLVideoView::~TRVEAGLVideoView() {
    auto center = NSNotificationCenter::defaultCenter();
    // Observers and the timer are stopped first so that no new callback is started while the
    // members are being released.
    center->removeObserver(resignObserver_);
    center->removeObserver(activeObserver_);
    if (timer_) timer_->invalidate();
    {
        std::lock_guard lock(frameMutex_);
        videoFrame_.reset();
    }
    // GL objects go in the view's context, on the main queue that owns it.
    struct GLState {
        EAGLContextPtr context;
        std::shared_ptr<TRVVideoViewShading> shader;
        std::unique_ptr<TRVNV12TextureCache> nv12;
        std::unique_ptr<TRVI420TextureCache> i420;
        std::unique_ptr<TRVRGBTextureCache> rgb;
        std::shared_ptr<GLKView> glkView;
    };
    // The GL-owning members move into a state the block owns, because the block may run after this
    // object's storage is gone.
    auto state = std::make_shared<GLState>();
    state->context = glContext_;
    state->shader = std::move(shader_);
    state->nv12 = std::move(nv12TextureCache_);
    state->i420 = std::move(i420TextureCache_);
    state->rgb = std::move(rgbTextureCache_);
    state->glkView = std::move(glkView_);
    // Detaches the GLKView at once; its drawable and the GLKView itself are released inside the
    // block.
    if (state->glkView) state->glkView->removeFromSuperview();
    onMainQueue([state] {
        // current is true only when a context exists and either is current or can be made current.
        // The caches and shader are reset only then, because their destructors issue GL deletes;
        // otherwise they go with the state after the block.
        const bool current = state->context &&
                             (EAGLContext::currentContext() == state->context ||
                              EAGLContext::setCurrentContext(state->context));
        if (state->glkView) state->glkView->deleteDrawable();
        if (current) {
            state->nv12.reset();
            state->i420.reset();
            state->rgb.reset();
            state->shader.reset();
        }
        state->glkView.reset();
        // Leaves the main thread with no current context so the released context is not kept
        // current there.
        if (state->context && EAGLContext::currentContext() == state->context) EAGLContext::setCurrentContext(nullptr);
    });
}

// Returns at once when a context already exists. The share group comes from the processing
// device's context when it has one. ES 3 is tried before ES 2, and the I420 cache reads the API to
// choose how to upload padded rows.
bool TRVEAGLVideoView::makeGLContext() {
    if (glContext_) return true;
    const auto& deviceContext = TRVOpenGLDevice::sharedOpenGLDevice().context();
    const auto sharegroup = deviceContext ? deviceContext->sharegroup() : nullptr;
    glContext_ = EAGLContext::create(kEAGLRenderingAPIOpenGLES3, sharegroup);
    if (!glContext_) glContext_ = EAGLContext::create(kEAGLRenderingAPIOpenGLES2, sharegroup);
    if (!glContext_) {
        NSLog("Failed to create EAGLContext");
        return false;
    }
    glkView_->setContext(glContext_);
    // Dithering is switched off only when the new context could be made current; it then stays
    // current on this thread.
    if (EAGLContext::setCurrentContext(glContext_)) glDisable(GL_DITHER);
    return true;
}

// Creates the context if needed, then switches only when another context is current; returns false
// when either step fails.
bool TRVEAGLVideoView::ensureGLContext() {
    if (!makeGLContext()) return false;
    if (EAGLContext::currentContext() == glContext_) return true;
    return EAGLContext::setCurrentContext(glContext_);
}

void TRVEAGLVideoView::updateDisplayLink() {
    if (!timer_) return;
    const CGRect b = bounds();
    // Pauses the tick when the application is inactive or either side of the bounds is zero or
    // less, so a 0×200 view never ticks.
    timer_->setIsPaused(!active_.load() || b.size.width <= 0 || b.size.height <= 0);
}

void TRVEAGLVideoView::setupGL() {
    // setupGL only reuses an existing context; a first context is created later by the tick's
    // makeGLContext, once there is something to draw.
    if (glContext_ && ensureGLContext()) glDisable(GL_DITHER);
    // active_ is set before updateDisplayLink so the timer resumes whenever the bounds have an
    // area.
    active_.store(true);
    updateDisplayLink();
}

void TRVEAGLVideoView::teardownGL() {
    {
        std::lock_guard lock(frameMutex_);
        videoFrame_.reset();
        // Marks every hand-over so far as drawn, so nothing handed over before the teardown is
        // drawn afterwards; only a new hand-over makes a picture pending again.
        drawnSequence_ = handedOverSequence_;
    }
    active_.store(false);
    updateDisplayLink();
    // Frees the framebuffer while the application is inactive; the GLKView makes a new one on its
    // next display.
    glkView_->deleteDrawable();
    // The caches are dropped only with the context current, since their destructors delete GL
    // textures.
    if (glContext_ && ensureGLContext()) {
        nv12TextureCache_.reset();
        i420TextureCache_.reset();
        rgbTextureCache_.reset();
    }
}

// The notification may arrive on any thread; the teardown is moved to the main queue, and the weak
// pointer makes a queued block do nothing once the view is gone.
void TRVEAGLVideoView::willResignActive() {
    onMainQueue([weak = std::weak_ptr<TRVEAGLVideoView>(
                     std::static_pointer_cast<TRVEAGLVideoView>(shared_from_this()))] {
        if (auto view = weak.lock()) view->teardownGL();
    });
}

void TRVEAGLVideoView::didBecomeActive() {
    onMainQueue([weak = std::weak_ptr<TRVEAGLVideoView>(
                     std::static_pointer_cast<TRVEAGLVideoView>(shared_from_this()))] {
        if (auto view = weak.lock()) view->setupGL();
    });
}

void TRVEAGLVideoView::setSize(CGSize size) {
    std::weak_ptr<TRVEAGLVideoView> weak = std::static_pointer_cast<TRVEAGLVideoView>(shared_from_this());
    // Always queued, even when called on the main queue, so the delegate never runs inside the
    // caller's call.
    dispatch_async(dispatch_get_main_queue(), [weak, size] {
        auto view = weak.lock();
        if (!view) return;
        if (auto receiver = view->delegate()) receiver->videoViewDidChangeVideoSize(view.get(), size);
    });
}

void TRVEAGLVideoView::renderFrame(std::shared_ptr<TRVVideoRenderFrame> frame) {
    std::lock_guard lock(frameMutex_);
    // The delegate is called under frameMutex_; the matching DispatchEnd is reported by the draw
    // that takes the picture.
    if (auto receiver = delegate()) receiver->videoViewRenderDispatchBegin(this, TRVRenderTimeMs());
    videoFrame_ = std::move(frame);
    // For example, three hand-overs between two ticks raise handedOverSequence_ by 3 while
    // drawnSequence_ is unchanged, so the next tick draws once, showing the third picture.
    ++handedOverSequence_;
}

void TRVEAGLVideoView::setNeedsDisplay() {
    UIView::setNeedsDisplay();
    std::lock_guard lock(frameMutex_);
    // Set under the same lock the tick reads it under.
    isDirty_ = true;
}

// The rect is ignored; the whole view is redrawn.
void TRVEAGLVideoView::setNeedsDisplayInRect(const CGRect&) { TRVEAGLVideoView::setNeedsDisplay(); }

void TRVEAGLVideoView::layoutSubviews() {
    UIView::layoutSubviews();
    if (glkView_) glkView_->setFrame(bounds());
    // A bounds change can pause or resume the tick.
    updateDisplayLink();
}

void TRVEAGLVideoView::displayLinkTimerDidFire() {
    std::lock_guard lock(frameMutex_);
    // A picture is pending when one is held and its hand-over number has not been drawn, for
    // example handed 5 and drawn 4.
    const bool pending = videoFrame_ && drawnSequence_ != handedOverSequence_;
    if (!isDirty_ && !pending) return;  // the picture on screen stays
    isDirty_ = false;
    const CGRect b = bounds();
    // display() runs the delegate draw synchronously; frameMutex_ is recursive, so the draw can
    // lock it again while this tick holds it. A missing context is created here on the first tick
    // that has work.
    if (b.size.width > 0 && b.size.height > 0 && makeGLContext()) glkView_->display();
}

void TRVEAGLVideoView::glkView(GLKView& view, const CGRect&) {
    std::lock_guard lock(frameMutex_);
    // A tick that is dirty but has no new picture returns here without touching GL.
    if (!videoFrame_ || drawnSequence_ == handedOverSequence_) return;
    auto receiver = delegate();
    if (receiver) {
        // The three timing callbacks are reported together at the moment the picture is taken for
        // drawing.
        receiver->videoViewRenderDispatchEnd(this, TRVRenderTimeMs());
        receiver->videoViewRenderDuration(this, TRVRenderTimeMs());
        receiver->videoViewRenderReallyBegin(this, TRVRenderTimeMs());
    }
    ensureGLContext();
    glClear(GL_COLOR_BUFFER_BIT);
    // drawnSequence_ advances only when drawFrame returns true. A skipped picture (no buffer, or a
    // cache that could not be made) stays pending and is tried again on the next tick.
    if (drawFrame(*videoFrame_, view.bounds())) {
        lastDrawnFrameTimeStampNs_ = videoFrame_->timeStampNs();
        drawnSequence_ = handedOverSequence_;
    }
    if (receiver) receiver->videoViewRenderReallyEnd(this, TRVRenderTimeMs());
}

bool TRVEAGLVideoView::drawFrame(const TRVVideoRenderFrame& frame, const CGRect& bounds) {
    // Pixel buffers in BGRA or ARGB go to the RGB cache and any other pixel format to NV12.
    // TRVOpenGLTexture buffers go to the OpenGL texture cache, and every other buffer goes to the
    // I420 cache.
    if (!frame.buffer()) return false;
    if (const auto* pixelBuffer = dynamic_cast<const TRVPixelBuffer*>(frame.buffer().get())) {
        const OSType format = CVPixelBufferGetPixelFormatType(pixelBuffer->pixelBuffer());
        if (format == kCVPixelFormatType_32BGRA || format == kCVPixelFormatType_32ARGB) {
            if (!rgbTextureCache_) rgbTextureCache_ = TRVRGBTextureCache::initWithContext(glContext_);
            if (!rgbTextureCache_) return false;  // tried again at the next tick
            rgbTextureCache_->uploadFrameToTextures(frame);
            shader_->applyShadingRGBForVideoFrame(frame, bounds, rgbTextureCache_->inputImageTexture());
            rgbTextureCache_->releaseTextures();
            return true;
        }
        if (!nv12TextureCache_) nv12TextureCache_ = TRVNV12TextureCache::initWithContext(glContext_);
        if (!nv12TextureCache_) return false;
        nv12TextureCache_->uploadFrameToTextures(frame);
        shader_->applyShadingForVideoFrame(frame, bounds, nv12TextureCache_->yTexture(),
                                           nv12TextureCache_->uvTexture());
        nv12TextureCache_->releaseTextures();
        return true;
    }
    // Texture names made by the processing module can be used here because this context is in the
    // same share group.
    if (dynamic_cast<const TRVOpenGLTexture*>(frame.buffer().get())) {
        if (!openglTextureCache_) openglTextureCache_ = std::make_unique<TRVOpenGLTextureCache>(glContext_);
        openglTextureCache_->uploadFrameToTextures(frame);
        shader_->applyShadingRGBForVideoFrame(frame, bounds, openglTextureCache_->inputImageTexture());
        openglTextureCache_->releaseTextures();
        return true;
    }
    // The I420 cache's constructor makes GL textures, which relies on the ensureGLContext call
    // made in glkView before drawFrame.
    if (!i420TextureCache_) i420TextureCache_ = std::make_unique<TRVI420TextureCache>(glContext_);
    i420TextureCache_->uploadFrameToTextures(frame);
    shader_->applyShadingForVideoFrame(frame, bounds, i420TextureCache_->yTexture(), i420TextureCache_->uTexture(),
                                       i420TextureCache_->vTexture());
    return true;
}

std::shared_ptr<TRVVideoRenderFrame> TRVEAGLVideoView::videoFrame() const {
    std::lock_guard lock(frameMutex_);
    return videoFrame_;
}

// Same hand-over as renderFrame, without the delegate timing callback.
void TRVEAGLVideoView::setVideoFrame(std::shared_ptr<TRVVideoRenderFrame> frame) {
    std::lock_guard lock(frameMutex_);
    videoFrame_ = std::move(frame);
    ++handedOverSequence_;
}

// Stays 0 until the first successful draw.
int64_t TRVEAGLVideoView::lastDrawnFrameTimeStampNs() const {
    std::lock_guard lock(frameMutex_);
    return lastDrawnFrameTimeStampNs_;
}
