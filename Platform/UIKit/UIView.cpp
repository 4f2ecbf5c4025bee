/*
 * Keeps a view's frame, bounds, flags and place in the view tree under mutex_, and copies
 * position, bounds, hidden state and content scale into its CALayer. A size change flows from
 * setFrame or setBounds through syncLayer to sizeChanged, which autoresizes the subviews by their
 * masks and then runs layoutSubviews; each resized subview goes through setFrame and repeats this.
 * addSubview and removeFromSuperview change the view links and the layer links together.
 */
#include "Platform/UIKit/UIView.h"

#include <algorithm>
#include <cmath>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/UIKit/UIGestureRecognizer.h"

// Bounds start at the origin with the frame's size, and syncLayer makes the layer match from
// construction on.
UIView::UIView(const CGRect& frame) : frame_(frame), bounds_{CGPointZero, frame.size} { syncLayer(); }

UIView::~UIView() = default;

CGRect UIView::frame() const {
    std::lock_guard lock(mutex_);
    return frame_;
}

void UIView::setFrame(const CGRect& frame) {
    CGSize oldSize;
    {
        std::lock_guard lock(mutex_);
        oldSize = bounds_.size;
        frame_ = frame;
        bounds_.size = frame.size;
    }
    // syncLayer and sizeChanged take this view's lock again through its accessors, so they run
    // after it is released; a move without a size change lays nothing out.
    syncLayer();
    if (!(oldSize == frame.size)) sizeChanged(oldSize);
}

CGRect UIView::bounds() const {
    std::lock_guard lock(mutex_);
    return bounds_;
}

void UIView::setBounds(const CGRect& bounds) {
    CGSize oldSize;
    {
        std::lock_guard lock(mutex_);
        oldSize = bounds_.size;
        // The frame keeps its centre when the size changes.
        const CGFloat cx = frame_.origin.x + frame_.size.width / 2;
        const CGFloat cy = frame_.origin.y + frame_.size.height / 2;
        bounds_ = bounds;
        frame_ = CGRectMake(cx - bounds.size.width / 2, cy - bounds.size.height / 2, bounds.size.width,
                            bounds.size.height);
    }
    syncLayer();
    if (!(oldSize == bounds.size)) sizeChanged(oldSize);
}

CGPoint UIView::center() const {
    std::lock_guard lock(mutex_);
    return CGPointMake(frame_.origin.x + frame_.size.width / 2, frame_.origin.y + frame_.size.height / 2);
}

void UIView::setCenter(const CGPoint& center) {
    std::lock_guard lock(mutex_);
    // Only the origin moves; size and bounds stay, and no layout runs.
    frame_.origin = CGPointMake(center.x - frame_.size.width / 2, center.y - frame_.size.height / 2);
    layer_->setPosition(center);
}

void UIView::syncLayer() {
    CGRect frame, bounds;
    {
        std::lock_guard lock(mutex_);
        frame = frame_;
        bounds = bounds_;
    }
    layer_->setBounds(bounds);
    // The layer's position is the frame's centre, matching its anchor point at the centre.
    layer_->setPosition(CGPointMake(frame.origin.x + frame.size.width / 2, frame.origin.y + frame.size.height / 2));
}

void UIView::addGestureRecognizer(const std::shared_ptr<UIGestureRecognizer>& recognizer) {
    if (!recognizer) return;
    {
        std::lock_guard lock(mutex_);
        // A recogniser already on the view is ignored; shared_from_this below needs the view to be
        // owned by a shared_ptr.
        if (std::find(recognizers_.begin(), recognizers_.end(), recognizer) != recognizers_.end()) return;
        recognizers_.push_back(recognizer);
    }
    recognizer->attach(shared_from_this());
}

void UIView::removeGestureRecognizer(const std::shared_ptr<UIGestureRecognizer>& recognizer) {
    {
        std::lock_guard lock(mutex_);
        auto it = std::find(recognizers_.begin(), recognizers_.end(), recognizer);
        if (it == recognizers_.end()) return;
        recognizers_.erase(it);
    }
    // Detaching makes the recogniser's view() null, so its transitions return false until it is
    // added again.
    recognizer->detach();
}

std::vector<std::shared_ptr<UIGestureRecognizer>> UIView::gestureRecognizers() const {
    std::lock_guard lock(mutex_);
    return recognizers_;
}

void UIView::animateWithDuration(double, const std::function<void()>& animations, std::function<void(bool)> completion) {
    // The duration is ignored: the changes apply at once, and the completion runs later on the
    // main queue with true, even when called from there.
    if (animations) animations();
    if (completion) dispatch_async(dispatch_get_main_queue(), [completion = std::move(completion)] { completion(true); });
}

CGFloat UIView::contentScaleFactor() const {
    std::lock_guard lock(mutex_);
    return contentScaleFactor_;
}

void UIView::setContentScaleFactor(CGFloat scale) {
    // Non-finite or non-positive scales are ignored, leaving view and layer unchanged.
    if (!std::isfinite(scale) || scale <= 0) return;
    {
        std::lock_guard lock(mutex_);
        contentScaleFactor_ = scale;
    }
    layer_->setContentsScale(scale);
}

std::vector<std::shared_ptr<UIView>> UIView::subviews() const {
    std::lock_guard lock(mutex_);
    return subviews_;
}

std::shared_ptr<UIView> UIView::superview() const {
    std::lock_guard lock(mutex_);
    return superview_.lock();
}

void UIView::addSubview(const std::shared_ptr<UIView>& view) {
    if (!view || view.get() == this) return;
    auto self = shared_from_this();
    // A view with another parent leaves it first; one already here is moved to the end of
    // subviews_.
    if (view->superview() != self) view->removeFromSuperview();
    {
        std::lock_guard lock(mutex_);
        subviews_.erase(std::remove(subviews_.begin(), subviews_.end(), view), subviews_.end());
        subviews_.push_back(view);
    }
    {
        std::lock_guard lock(view->mutex_);
        view->superview_ = self;
    }
    layer_->addSublayer(view->layer_);
}

void UIView::removeFromSuperview() {
    std::shared_ptr<UIView> parent;
    {
        // The link is cleared under this view's lock and the parent's list changed under the
        // parent's lock afterwards, so two view locks are never held together.
        std::lock_guard lock(mutex_);
        parent = superview_.lock();
        superview_.reset();
    }
    if (!parent) return;
    {
        std::lock_guard lock(parent->mutex_);
        auto& list = parent->subviews_;
        list.erase(std::remove_if(list.begin(), list.end(), [this](const auto& v) { return v.get() == this; }),
                   list.end());
    }
    // The layer is taken out only while it still hangs under the parent's layer.
    if (layer_->superlayer() == parent->layer_) layer_->removeFromSuperlayer();
}

UIViewAutoresizing UIView::autoresizingMask() const {
    std::lock_guard lock(mutex_);
    return autoresizingMask_;
}

void UIView::setAutoresizingMask(UIViewAutoresizing mask) {
    std::lock_guard lock(mutex_);
    autoresizingMask_ = mask;
}

bool UIView::autoresizesSubviews() const {
    std::lock_guard lock(mutex_);
    return autoresizesSubviews_;
}

void UIView::setAutoresizesSubviews(bool on) {
    std::lock_guard lock(mutex_);
    autoresizesSubviews_ = on;
}

bool UIView::clipsToBounds() const {
    std::lock_guard lock(mutex_);
    return clipsToBounds_;
}

void UIView::setClipsToBounds(bool on) {
    std::lock_guard lock(mutex_);
    clipsToBounds_ = on;
}

bool UIView::isHidden() const {
    std::lock_guard lock(mutex_);
    return hidden_;
}

void UIView::setHidden(bool hidden) {
    {
        std::lock_guard lock(mutex_);
        hidden_ = hidden;
    }
    layer_->setHidden(hidden);
}

void UIView::setNeedsLayout() {
    std::lock_guard lock(mutex_);
    needsLayout_ = true;
}

void UIView::layoutIfNeeded() {
    {
        std::lock_guard lock(mutex_);
        if (!needsLayout_) return;
        // The flag is cleared before layoutSubviews runs, so a request made during layout stays
        // pending for the next call.
        needsLayout_ = false;
    }
    layoutSubviews();
}

void UIView::setNeedsDisplay() {
    std::lock_guard lock(mutex_);
    needsDisplay_ = true;
}

// The rect is ignored; the qualified call marks the whole view through this class's own
// setNeedsDisplay.
void UIView::setNeedsDisplayInRect(const CGRect&) { UIView::setNeedsDisplay(); }

bool UIView::needsDisplay() const {
    std::lock_guard lock(mutex_);
    return needsDisplay_;
}

void UIView::clearNeedsDisplay() {
    std::lock_guard lock(mutex_);
    needsDisplay_ = false;
}

void UIView::sizeChanged(const CGSize& oldSize) {
    // Subviews are resized first so layoutSubviews sees their new frames; the layout is then
    // forced at once.
    if (autoresizesSubviews()) resizeSubviews(oldSize);
    setNeedsLayout();
    layoutIfNeeded();
}

namespace {

// Shares a change of the superview's extent among the flexible parts of one axis, in proportion
// to their current lengths (equally when they are all zero), as the platform does.
void autoresizeAxis(CGFloat delta, bool flexLead, bool flexSize, bool flexTrail, CGFloat& origin, CGFloat& size,
                    CGFloat oldSuperExtent) {
    const CGFloat lead = origin;
    // The trailing margin is negative when the subview sticks out past the old extent.
    const CGFloat trail = oldSuperExtent - origin - size;
    CGFloat weights[3] = {flexLead ? lead : 0, flexSize ? size : 0, flexTrail ? trail : 0};
    CGFloat total = weights[0] + weights[1] + weights[2];
    const int flexible = int(flexLead) + int(flexSize) + int(flexTrail);
    if (flexible == 0) return;
    // When the flexible parts weigh nothing, each gets an equal share: three flexible parts take a
    // third of the delta each.
    if (total <= 0) {
        weights[0] = flexLead ? 1 : 0;
        weights[1] = flexSize ? 1 : 0;
        weights[2] = flexTrail ? 1 : 0;
        total = flexible;
    }
    // Example: old width 300, origin 50, width 100 (trailing 150), flexible margins only, delta
    // 60: weights 50 and 150, origin moves by 15 to 65, width stays 100.
    origin += delta * weights[0] / total;
    size += delta * weights[1] / total;
    if (size < 0) size = 0;
}

}  // namespace

void UIView::resizeSubviews(const CGSize& oldSize) {
    const CGSize newSize = bounds().size;
    const CGFloat dw = newSize.width - oldSize.width;
    const CGFloat dh = newSize.height - oldSize.height;
    for (const auto& sub : subviews()) {
        const UIViewAutoresizing mask = sub->autoresizingMask();
        // Subviews without a mask keep their frames.
        if (mask == UIViewAutoresizingNone) continue;
        CGRect f = sub->frame();
        autoresizeAxis(dw, mask & UIViewAutoresizingFlexibleLeftMargin, mask & UIViewAutoresizingFlexibleWidth,
                       mask & UIViewAutoresizingFlexibleRightMargin, f.origin.x, f.size.width, oldSize.width);
        autoresizeAxis(dh, mask & UIViewAutoresizingFlexibleTopMargin, mask & UIViewAutoresizingFlexibleHeight,
                       mask & UIViewAutoresizingFlexibleBottomMargin, f.origin.y, f.size.height, oldSize.height);
        // Going through setFrame lets a subview whose size changed resize its own subviews in
        // turn.
        sub->setFrame(f);
    }
}
