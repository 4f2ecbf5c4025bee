/*
 * Each picture type (Metal texture, GL texture, pixel buffer, sample buffer, I420 buffer) is
 * wrapped in a frame buffer and stamped by makeFrame with the display view's rotation, flip, fill
 * and a time. renderVideoFrame then resizes the view when needed and hands it the frame. Display
 * switches update the view and then the parameter object, and the view's timing callbacks return
 * through notify to the delegate. One mutex guards the delegate, views, parameters and current
 * size, while the orientation is a separate atomic.
 */
#include "Video/TRVVideoRender/TRVVideoRender.h"

#include <chrono>

#include "Platform/UIKit/UIDevice.h"
#include "Video/TRVVideoBasic/Common/TRVMTLTexture.h"
#include "Video/TRVVideoBasic/Common/TRVOpenGLTexture.h"
#include "Video/TRVVideoBasic/Common/TRVPixelBuffer.h"
#include "Video/TRVVideoRender/OpenGL/TRVEAGLVideoView.h"

namespace {

// The system date as nanoseconds since 1970, through a CMTime of timescale 10^9.
int64_t wallClockNs() {
    // Seconds since the epoch as a double, rounded through a CMTime at nanosecond timescale: 1.5 s
    // becomes value 1500000000 and returns as 1500000000 ns.
    const double seconds =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return static_cast<int64_t>(CMTimeGetSeconds(CMTimeMakeWithSeconds(seconds, 1000000000)) * 1e9);
}

// 90 and 270 swap width and height; 0 and 180 do not.
bool isQuarterTurn(int64_t rotation) { return rotation % 180 != 0; }

// A GL texture name that keeps its producer's hold while the frame lives.
class TRVHeldOpenGLTexture : public TRVOpenGLTexture {
public:
    TRVHeldOpenGLTexture(GLuint texture, CGSize size, std::shared_ptr<void> hold)
        : TRVOpenGLTexture(texture, size), hold_(std::move(hold)) {}

private:
    // Never read; holding it keeps the producer's claim alive until the frame is destroyed.
    std::shared_ptr<void> hold_;
};

}  // namespace

std::shared_ptr<TRVVideoRender> TRVVideoRender::initWithParam(std::shared_ptr<TRVVideoRendererParam> param) {
    if (!param) param = std::make_shared<TRVVideoRendererParam>();
    // Key can only be built inside this class, so every instance is made here inside a shared_ptr,
    // which the weak pointer below relies on.
    auto render = std::make_shared<TRVVideoRender>(param, Key{});
    // The observer captures a weak pointer so the notification centre does not keep the render
    // alive; a notification after destruction does nothing.
    std::weak_ptr<TRVVideoRender> weak = render;
    render->orientationObserver_ = NSNotificationCenter::defaultCenter()->addObserver(
        UIDeviceOrientationDidChangeNotification, [weak](const NSNotification&) {
            if (auto self = weak.lock()) self->deviceOrientationDidChange();
        });
    auto view = TRVEAGLVideoView::initWithFrame(CGRectZero);
    // The view reports its timing events back to this render through the videoView methods below.
    view->setDelegate(std::static_pointer_cast<TRVVideoViewDelegate>(render));
    view->setFlipMode(param->flipMode());
    view->setFillMode(param->fillMode());
    view->setRotation(param->rotation());
    view->setShaderType(param->shaderType());
    render->setDisplayView(view);
    return render;
}

TRVVideoRender::TRVVideoRender(std::shared_ptr<TRVVideoRendererParam> param, Key) : param_(std::move(param)) {}

TRVVideoRender::~TRVVideoRender() { NSNotificationCenter::defaultCenter()->removeObserver(orientationObserver_); }

std::shared_ptr<TRVVideoRenderDelegate> TRVVideoRender::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void TRVVideoRender::setDelegate(std::weak_ptr<TRVVideoRenderDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<UIView> TRVVideoRender::displayView() const {
    std::lock_guard lock(mutex_);
    return displayView_;
}

// A hidden view, or one with zero area such as the CGRectZero frame it is made with, counts as not
// shown.
bool TRVVideoRender::isDisplayViewShown() const {
    const auto view = displayView();
    if (!view || view->isHidden()) return false;
    const CGRect bounds = view->bounds();
    return bounds.size.width > 0 && bounds.size.height > 0;
}

std::shared_ptr<TRVVideoRenderer> TRVVideoRender::displayRenderer() const {
    std::lock_guard lock(mutex_);
    return displayRenderer_;
}

void TRVVideoRender::setDisplayView(std::shared_ptr<UIView> view, std::shared_ptr<TRVVideoRenderer> renderer) {
    std::lock_guard lock(mutex_);
    displayView_ = std::move(view);
    displayRenderer_ = std::move(renderer);
}

std::shared_ptr<TRVVideoRendererParam> TRVVideoRender::param() const {
    std::lock_guard lock(mutex_);
    return param_;
}

void TRVVideoRender::setParam(std::shared_ptr<TRVVideoRendererParam> param) {
    std::lock_guard lock(mutex_);
    // A null value is replaced by a default object, so param() never returns null.
    param_ = param ? std::move(param) : std::make_shared<TRVVideoRendererParam>();
}

CGSize TRVVideoRender::currentSize() const {
    std::lock_guard lock(mutex_);
    return currentSize_;
}

void TRVVideoRender::setCurrentSize(CGSize size) {
    std::lock_guard lock(mutex_);
    currentSize_ = size;
}

void TRVVideoRender::deviceOrientationDidChange() { orientation_.store(UIDevice::currentDevice()->orientation()); }

std::shared_ptr<TRVVideoRenderFrame> TRVVideoRender::makeFrame(std::shared_ptr<TRVVideoFrameBuffer> buffer,
                                                               int64_t timeStampNs) const {
    // The settings come from the view rather than param_; with no view, each of the three is 0.
    auto view = displayRenderer();
    const int64_t rotation = view ? view->rotation() : 0;
    const int64_t flip = view ? view->flipMode() : 0;
    const int64_t fill = view ? view->fillMode() : 0;
    return std::make_shared<TRVVideoRenderFrame>(std::move(buffer), static_cast<TRVVideoRotation>(rotation),
                                                 static_cast<TRVVideoFlipMode>(flip),
                                                 static_cast<TRVFillModeType>(fill), timeStampNs);
}

void TRVVideoRender::renderMTLTexture(const std::shared_ptr<MTLTexture>& texture) {
    if (!texture) return;
    // Metal, GL and I420 frames get the wall-clock time; pixel and sample buffers keep their own
    // times.
    renderVideoFrame(makeFrame(std::make_shared<TRVMTLTexture>(texture), wallClockNs()));
}

void TRVVideoRender::renderOpenGLTexture(GLuint texture, CGSize size, std::shared_ptr<void> textureHold) {
    renderVideoFrame(
        makeFrame(std::make_shared<TRVHeldOpenGLTexture>(texture, size, std::move(textureHold)), wallClockNs()));
}

void TRVVideoRender::renderPixelBuffer(const CVPixelBufferRef& pixelBuffer, int64_t timeStampNs) {
    if (!pixelBuffer) return;
    renderVideoFrame(makeFrame(std::make_shared<TRVPixelBuffer>(pixelBuffer), timeStampNs));
}

void TRVVideoRender::renderPixelBuffer(const CVPixelBufferRef& pixelBuffer, CMTime frameTime) {
    // Converted through seconds as a double: value 3003 at timescale 30000 is 0.1001 s, or
    // 100100000 ns.
    renderPixelBuffer(pixelBuffer, static_cast<int64_t>(CMTimeGetSeconds(frameTime) * 1e9));
}

void TRVVideoRender::renderSampleBuffer(const CMSampleBufferRef& sampleBuffer) {
    // Only single-sample, valid, ready buffers go on; a null image buffer is then dropped by
    // renderPixelBuffer.
    if (CMSampleBufferGetNumSamples(sampleBuffer) != 1 || !CMSampleBufferIsValid(sampleBuffer) ||
        !CMSampleBufferDataIsReady(sampleBuffer))
        return;
    renderPixelBuffer(CMSampleBufferGetImageBuffer(sampleBuffer),
                      static_cast<int64_t>(CMTimeGetSeconds(CMSampleBufferGetPresentationTimeStamp(sampleBuffer)) * 1e9));
}

void TRVVideoRender::renderI420Buffer(const std::shared_ptr<TRVI420Buffer>& buffer) {
    renderVideoFrame(makeFrame(buffer, wallClockNs()));
}

void TRVVideoRender::renderVideoFrame(const std::shared_ptr<TRVVideoRenderFrame>& frame) {
    auto view = displayRenderer();
    if (!frame || !view) return;
    const bool quarter = isQuarterTurn(frame->rotation());
    // A 1280x720 frame rotated 90 displays as 720x1280.
    const CGSize displaySize = quarter ? CGSizeMake(frame->height(), frame->width())
                                       : CGSizeMake(frame->width(), frame->height());
    // The picture's own size: plane 0 of a planar pixel buffer, else the buffer or the frame.
    CGSize pictureSize = CGSizeMake(frame->width(), frame->height());
    // For a planar buffer, plane 0 gives the size: a 1280x720 NV12 buffer reads as 1280x720 even
    // though its plane 1 is 640x360.
    if (const auto* pb = dynamic_cast<const TRVPixelBuffer*>(frame->buffer().get())) {
        const CVPixelBufferRef& buffer = pb->pixelBuffer();
        CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
        pictureSize = CVPixelBufferIsPlanar(buffer)
                          ? CGSizeMake(CVPixelBufferGetWidthOfPlane(buffer, 0), CVPixelBufferGetHeightOfPlane(buffer, 0))
                          : CGSizeMake(CVPixelBufferGetWidth(buffer), CVPixelBufferGetHeight(buffer));
        CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
    }
    if (quarter) pictureSize = CGSizeMake(pictureSize.height, pictureSize.width);
    bool changed = false;
    {
        // The stored size is replaced only when the picture size differs from it.
        std::lock_guard lock(mutex_);
        if (!(pictureSize == currentSize_)) {
            currentSize_ = displaySize;
            changed = true;
        }
    }
    // setSize runs after the lock is released, and only on a change.
    if (changed) view->setSize(displaySize);
    view->renderFrame(frame);
}

void TRVVideoRender::renderHorizontalMirrored(bool mirrored) {
    // A switch already in effect returns before the view is touched.
    const int64_t flip = mirrored ? TRVVideoFlipModeHorizontal : TRVVideoFlipModeNone;
    auto p = param();
    if (p->flipMode() == flip) return;
    if (auto view = displayRenderer()) view->setFlipMode(flip);
    p->setFlipMode(flip);
}

void TRVVideoRender::renderChangeFillMode(int64_t fillMode) {
    auto p = param();
    if (p->fillMode() == fillMode) return;
    if (auto view = displayRenderer()) view->setFillMode(fillMode);
    p->setFillMode(fillMode);
}

void TRVVideoRender::renderVideoRotation(int64_t rotation) {
    auto p = param();
    if (p->rotation() == rotation) return;
    if (auto view = displayRenderer()) view->setRotation(rotation);
    p->setRotation(rotation);
}

void TRVVideoRender::renderChangeRenderType(int64_t) {
    // The render type only ever chose this same view.
    (void)param()->renderType();
}

// The delegate and the view are each fetched through their own locked getter, so the call runs
// with the mutex released; with no delegate nothing is called.
template <typename F>
void TRVVideoRender::notify(F&& call) {
    auto receiver = delegate();
    auto view = displayView();
    if (receiver) call(*receiver, view);
}

// The videoView argument is ignored; the delegate receives the display view instead.
void TRVVideoRender::videoViewDidChangeVideoSize(TRVVideoRenderer*, CGSize size) {
    notify([size](TRVVideoRenderDelegate& d, const auto& view) { d.renderViewDidChangeVideoSize(view, size); });
}
// Millisecond values are relayed unchanged, each view event mapping to the delegate event of the
// same name.
void TRVVideoRender::videoViewRenderDispatchBegin(TRVVideoRenderer*, uint64_t ms) {
    notify([ms](TRVVideoRenderDelegate& d, const auto& view) { d.renderViewRenderDispatchBegin(view, ms); });
}
void TRVVideoRender::videoViewRenderDispatchEnd(TRVVideoRenderer*, uint64_t ms) {
    notify([ms](TRVVideoRenderDelegate& d, const auto& view) { d.renderViewRenderDispatchEnd(view, ms); });
}
void TRVVideoRender::videoViewRenderDuration(TRVVideoRenderer*, uint64_t ms) {
    notify([ms](TRVVideoRenderDelegate& d, const auto& view) { d.renderViewRenderDuration(view, ms); });
}
void TRVVideoRender::videoViewRenderReallyBegin(TRVVideoRenderer*, uint64_t ms) {
    notify([ms](TRVVideoRenderDelegate& d, const auto& view) { d.renderViewRenderReallyBegin(view, ms); });
}
void TRVVideoRender::videoViewRenderReallyEnd(TRVVideoRenderer*, uint64_t ms) {
    notify([ms](TRVVideoRenderDelegate& d, const auto& view) { d.renderViewRenderReallyEnd(view, ms); });
}
