/*
 * The preview's gesture handler. create constructs it and then calls build, which needs
 * weak_from_this and so cannot run inside the constructor. Recognisers hold the handler only
 * weakly. A pinch records its starting scale in gestureRecognizerShouldBegin, and each update
 * multiplies that scale by the pinch's scale and passes it to the zoom block. A tap may start the
 * focus-frame animation, guarded by isFoucs_, and then passes a point normalised to the view to
 * the focus block. mutex_ guards the scales, the flag and both blocks; the blocks are copied out
 * under the lock and called after it is released.
 */
#include "Video/VideoModule/TRVVideoModule/TRVRenderView/TRVVideoRenderViewOperate.h"

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/UIKit/UIScreen.h"

std::shared_ptr<TRVVideoRenderViewOperate> TRVVideoRenderViewOperate::create(
    const std::shared_ptr<UIView>& view, const std::shared_ptr<TRVVideoModuleParaCtx>& ctx) {
    // A null view or context yields no handler.
    if (!view || !ctx) return nullptr;
    auto handler = std::make_shared<TRVVideoRenderViewOperate>(PrivateTag{}, view, ctx);
    // weak_from_this is empty until make_shared has finished, which is why the recognisers are set
    // up here rather than in the constructor.
    handler->build();
    return handler;
}

TRVVideoRenderViewOperate::TRVVideoRenderViewOperate(PrivateTag, std::shared_ptr<UIView> view,
                                                     std::shared_ptr<TRVVideoModuleParaCtx> ctx)
    : videoParam_(std::move(ctx)), renderView_(std::move(view)) {}

TRVVideoRenderViewOperate::~TRVVideoRenderViewOperate() {
    // The view may outlive the handler: its recognisers go with the handler.
    if (pinchGesture_) renderView_->removeGestureRecognizer(pinchGesture_);
    if (tap_) renderView_->removeGestureRecognizer(tap_);
}

void TRVVideoRenderViewOperate::build() {
    std::weak_ptr<TRVVideoRenderViewOperate> weak = weak_from_this();
    if (videoParam_->isZoomGestureOn()) {
        pinchGesture_ = std::make_shared<UIPinchGestureRecognizer>([weak](UIGestureRecognizer& r) {
            if (auto self = weak.lock()) self->handlePinchGestureToZoomVideo(r);
        });
        pinchGesture_->setDelegate(weak);
        // The effective scale starts at 1 only when a pinch recogniser exists; without one it
        // stays 0.
        effectiveScale_ = 1.0;
        renderView_->addGestureRecognizer(pinchGesture_);
    }
    if (videoParam_->isSupportedManualFocus()) {
        tap_ = std::make_shared<UITapGestureRecognizer>([weak](UIGestureRecognizer& r) {
            if (auto self = weak.lock()) self->tapAction(r);
        });
        tap_->numberOfTapsRequired = 1;
        renderView_->addGestureRecognizer(tap_);
        // The focus frame is a 120-point square with a yellow one-point border, centred on the
        // view's layer and hidden until the first tap. Masking to bounds clips it at the view's
        // edges.
        if (videoParam_->isSupportedManualFocusFrame()) {
            isFoucs_ = false;
            foucsLayer_ = std::make_shared<CALayer>();
            foucsLayer_->setFrame(CGRectMake(0, 0, 120, 120));
            foucsLayer_->setBorderWidth(1.0);
            foucsLayer_->setBorderColor(UIColor{1, 1, 0, 1});
            const auto& layer = renderView_->layer();
            layer->addSublayer(foucsLayer_);
            foucsLayer_->setPosition(layer->position());
            foucsLayer_->setHidden(true);
            layer->setMasksToBounds(true);
        }
    }
}

bool TRVVideoRenderViewOperate::gestureRecognizerShouldBegin(UIGestureRecognizer& recognizer) {
    if (&recognizer == pinchGesture_.get()) {
        std::lock_guard lock(mutex_);
        // A scale below 1 is raised to 1 before it becomes the starting point, so a stored 0.8
        // starts the pinch from 1.0.
        if (effectiveScale_ < 1.0) effectiveScale_ = 1.0;
        beginGestureScale_ = effectiveScale_;
    }
    return true;
}

void TRVVideoRenderViewOperate::handlePinchGestureToZoomVideo(UIGestureRecognizer& recognizer) {
    const auto& layer = renderView_->layer();
    // If any touch lies outside the view's layer, the update is abandoned and effectiveScale_
    // keeps its last value.
    for (size_t i = 0; i < recognizer.numberOfTouches(); ++i) {
        if (!layer->containsPoint(recognizer.locationOfTouch(i, renderView_))) return;
    }
    auto* pinch = dynamic_cast<UIPinchGestureRecognizer*>(&recognizer);
    if (!pinch) return;
    std::function<void(double)> block;
    double scale;
    {
        std::lock_guard lock(mutex_);
        // Example: starting scale 2.0 and pinch scale 1.5 give 3.0. No upper bound is applied
        // here.
        effectiveScale_ = beginGestureScale_ * pinch->scale();
        scale = effectiveScale_;
        block = zoomBlock_;
    }
    // The block runs outside the lock because std::mutex is not recursive: a block that called a
    // getter of this handler would otherwise deadlock.
    if (block) block(scale);
}

void TRVVideoRenderViewOperate::tapAction(UIGestureRecognizer& recognizer) {
    auto* tap = dynamic_cast<UITapGestureRecognizer*>(&recognizer);
    // Only the single-tap recogniser is handled; any other recogniser is ignored.
    if (!tap || tap->numberOfTapsRequired != 1) return;
    const auto view = recognizer.view();
    const CGPoint point = recognizer.locationInView(view);
    // A missing view gives zero sizes, which later stops the focus block from being called.
    const double width = view ? view->frame().size.width : 0;
    const double height = view ? view->frame().size.height : 0;
    bool animate = false;
    {
        std::lock_guard lock(mutex_);
        // Setting isFoucs_ here blocks a second animation until the last one completes and clears
        // it. The focus block still runs on every tap.
        if (foucsLayer_ && videoParam_->isSupportedManualFocusFrame() && !isFoucs_) {
            isFoucs_ = true;
            animate = true;
        }
    }
    if (animate) runFocusAnimation(recognizer.locationInView(view));
    std::function<void(CGPoint)> block;
    {
        std::lock_guard lock(mutex_);
        block = focusBlock_;
    }
    // A view without a size has no place to normalise to.
    if (block && width > 0 && height > 0) block(CGPointMake(point.x / width, point.y / height));
}

void TRVVideoRenderViewOperate::runFocusAnimation(CGPoint point) {
    // Example: a 375x300 view on a 375x812 screen gives (1, about 0.37), so the frame grows to
    // about 120x44.
    const CGSize s = manualFocusFrame();
    std::weak_ptr<TRVVideoRenderViewOperate> weak = weak_from_this();
    auto layer = foucsLayer_;
    // Three steps: over one second the frame shows and grows to 120 times the scale, then it moves
    // to the tap point, and half a second later it shrinks to 80 times the scale at that point
    // over another second. The layer is held strongly and the handler weakly.
    UIView::animateWithDuration(
        1.0,
        [layer, s] {
            layer->setHidden(false);
            layer->setFrame(CGRectMake(0, 0, 120 * s.width, 120 * s.height));
        },
        [weak, layer, point, s](bool) {
            layer->setPosition(point);
            dispatch_after(dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(NSEC_PER_SEC / 2)),
                           dispatch_get_main_queue(), [weak, layer, point, s] {
                               UIView::animateWithDuration(
                                   1.0,
                                   [layer, point, s] {
                                       layer->setFrame(CGRectMake(0, 0, 80 * s.width, 80 * s.height));
                                       layer->setPosition(point);
                                   },
                                   [weak](bool) {
                                       // Only this completion touches the handler. If the handler
                                       // is gone, its flag went with it.
                                       if (auto self = weak.lock()) {
                                           std::lock_guard lock(self->mutex_);
                                           self->isFoucs_ = false;
                                       }
                                   });
                           });
        });
}

// The result is the view's frame size divided by the main screen's bounds, one ratio per axis.
CGSize TRVVideoRenderViewOperate::manualFocusFrame() const {
    const CGRect screen = UIScreen::mainScreen()->bounds();
    const CGRect frame = renderView_->frame();
    return CGSizeMake(frame.size.width / screen.size.width, frame.size.height / screen.size.height);
}

void TRVVideoRenderViewOperate::setTRVVideoPreViewZoomScaleValueBlock(std::function<void(double)> block) {
    // Both block setters take the lock because the gesture handlers copy the blocks under it.
    std::lock_guard lock(mutex_);
    zoomBlock_ = std::move(block);
}

void TRVVideoRenderViewOperate::setTRVVideoPreViewManualFocusBlock(std::function<void(CGPoint)> block) {
    std::lock_guard lock(mutex_);
    focusBlock_ = std::move(block);
}

double TRVVideoRenderViewOperate::beginGestureScale() const {
    std::lock_guard lock(mutex_);
    return beginGestureScale_;
}

double TRVVideoRenderViewOperate::effectiveScale() const {
    std::lock_guard lock(mutex_);
    return effectiveScale_;
}

bool TRVVideoRenderViewOperate::isFoucs() const {
    std::lock_guard lock(mutex_);
    return isFoucs_;
}
