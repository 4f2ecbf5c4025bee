/*
 * Sets up the preview view and runs its gestures. The constructor fixes which gestures exist and
 * prepares the focus frame. The gesture actions update the zoom and focus state under one mutex
 * and call the stored block after releasing it. A focus tap starts a three-step animation on the
 * main queue that holds the view only weakly, and layoutSubviews keeps the preview layer filling
 * the view.
 */
#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoPreView.h"

#include <cmath>

#include "Platform/Dispatch/Dispatch.h"

std::shared_ptr<TRVVideoPreView> TRVVideoPreView::initWithVideoParaCtx(std::shared_ptr<TRVVideoParaCtx> ctx) {
    return std::make_shared<TRVVideoPreView>(std::move(ctx));
}

// pinchGesture_ and tap_ can read videoParam_ here because it is declared, and so initialised,
// before them; a null context turns both gestures off.
TRVVideoPreView::TRVVideoPreView(std::shared_ptr<TRVVideoParaCtx> ctx)
    : UIView(CGRectZero),
      videoParam_(std::move(ctx)),
      pinchGesture_(videoParam_ && videoParam_->isZoomGestureOn()),
      tap_(videoParam_ && videoParam_->isSupportedManualFocus()) {
    // Without the pinch gesture effectiveScale_ stays 0.
    if (pinchGesture_) effectiveScale_ = 1.0;
    // tap_ is true only with a context, so videoParam_ is non-null here and in tapAction.
    if (tap_ && videoParam_->isSupportedManualFocusFrame()) {
        isFoucs_ = false;
        FocusLayer frame;
        // The focus frame copies the layer's position at construction, before any layout.
        frame.position = layer_->position();
        foucsLayer_ = frame;
        layer_->setMasksToBounds(true);
    }
}

std::optional<TRVVideoPreView::FocusLayer> TRVVideoPreView::foucsLayer() const {
    std::lock_guard lock(mutex_);
    return foucsLayer_;
}

bool TRVVideoPreView::isFoucs() const {
    std::lock_guard lock(mutex_);
    return isFoucs_;
}

double TRVVideoPreView::effectiveScale() const {
    std::lock_guard lock(mutex_);
    return effectiveScale_;
}

double TRVVideoPreView::beginGestureScale() const {
    std::lock_guard lock(mutex_);
    return beginGestureScale_;
}

void TRVVideoPreView::setTRVVideoPreViewZoomScaleValueBlock(ZoomBlock block) {
    std::lock_guard lock(mutex_);
    zoomBlock_ = std::move(block);
}

void TRVVideoPreView::setTRVVideoPreViewManualFocusBlock(FocusBlock block) {
    std::lock_guard lock(mutex_);
    focusBlock_ = std::move(block);
}

void TRVVideoPreView::layoutSubviews() {
    const CGRect b = bounds();
    layer_->setBounds(CGRectMake(0, 0, b.size.width, b.size.height));
    layer_->setPosition(CGPoint{b.size.width / 2, b.size.height / 2});
}

bool TRVVideoPreView::gestureRecognizerShouldBegin(bool pinch) {
    if (pinch && pinchGesture_) {
        std::lock_guard lock(mutex_);
        // A zoom that dropped below 1 restarts from 1: an effective scale of 0.5 makes the next
        // gesture begin at 1.0.
        if (effectiveScale_ < 1.0) effectiveScale_ = 1.0;
        beginGestureScale_ = effectiveScale_;
    }
    return true;
}

void TRVVideoPreView::handlePinchGestureToZoomVideo(double scale, const std::vector<CGPoint>& touches) {
    if (!pinchGesture_) return;
    for (const auto& touch : touches) {
        // A single touch outside the layer drops the whole update.
        if (!layer_->containsPoint(touch)) return;
    }
    ZoomBlock block;
    double value;
    {
        std::lock_guard lock(mutex_);
        // The pinch scale is relative to the gesture's start: a start of 2.0 and a pinch of 1.5
        // give 3.0, with no upper bound here.
        effectiveScale_ = beginGestureScale_ * scale;
        value = effectiveScale_;
        block = zoomBlock_;
    }
    // The block runs after the lock is released, so it may call this view's getters without
    // deadlocking on the non-recursive mutex.
    if (block) block(value);
}

CGSize TRVVideoPreView::manualFocusFrame() const {
    std::shared_ptr<const UIView> root = shared_from_this();
    while (auto parent = root->superview()) root = parent;
    const CGSize screen = root->bounds().size;
    const CGSize own = frame().size;
    // An empty root size would divide by zero, so the scale falls back to 1 x 1.
    if (screen.width <= 0 || screen.height <= 0) return CGSizeMake(1, 1);
    return CGSizeMake(own.width / screen.width, own.height / screen.height);
}

void TRVVideoPreView::tapAction(CGPoint location, int numberOfTapsRequired) {
    if (!tap_ || numberOfTapsRequired != 1) return;
    // The point is converted to camera coordinates before the lock is taken.
    const CGPoint point = layer_->captureDevicePointOfInterestForPoint(location);
    bool animate = false;
    FocusBlock block;
    {
        std::lock_guard lock(mutex_);
        // While an animation runs, isFoucs_ blocks a second one, but the focus block is still
        // called with the new point.
        if (videoParam_->isSupportedManualFocusFrame() && foucsLayer_ && !isFoucs_) {
            isFoucs_ = true;
            animate = true;
        }
        block = focusBlock_;
    }
    if (animate) runFocusAnimation(location);
    if (block) block(point);
}

// The frame shows at 120 x 120 (scaled to the view), moves to the touch, and half a second
// later settles at 80 x 80 there; each step takes the animation's second.
void TRVVideoPreView::runFocusAnimation(CGPoint location) {
    const CGSize scale = manualFocusFrame();
    {
        std::lock_guard lock(mutex_);
        foucsLayer_->hidden = false;
        foucsLayer_->frame = CGRectMake(0, 0, 120 * scale.width, 120 * scale.height);
    }
    // If the view is destroyed before a step runs, that step does nothing; the chained steps still
    // fire and find nothing to lock.
    std::weak_ptr<TRVVideoPreView> weakSelf = std::static_pointer_cast<TRVVideoPreView>(shared_from_this());
    const auto main = dispatch_get_main_queue();
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, NSEC_PER_SEC), main, [weakSelf, location, scale, main] {
        if (const auto self = weakSelf.lock()) {
            std::lock_guard lock(self->mutex_);
            self->foucsLayer_->position = location;
        }
        dispatch_after(dispatch_time(DISPATCH_TIME_NOW, NSEC_PER_SEC / 2), main, [weakSelf, location, scale, main] {
            if (const auto self = weakSelf.lock()) {
                std::lock_guard lock(self->mutex_);
                self->foucsLayer_->frame = CGRectMake(0, 0, 80 * scale.width, 80 * scale.height);
                self->foucsLayer_->position = location;
            }
            // This step runs 2.5 s after the tap (1 + 0.5 + 1); only then can a new tap animate
            // the frame.
            dispatch_after(dispatch_time(DISPATCH_TIME_NOW, NSEC_PER_SEC), main, [weakSelf] {
                if (const auto self = weakSelf.lock()) {
                    std::lock_guard lock(self->mutex_);
                    self->isFoucs_ = false;
                }
            });
        });
    });
}
