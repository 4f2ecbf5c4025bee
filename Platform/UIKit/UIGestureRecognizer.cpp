/*
 * Holds a recogniser's state, touches, view and delegate under mutex_; the view and delegate are
 * weak, so a recogniser does not keep them alive. UIView attaches and detaches it, and the
 * simulate methods of the subclasses feed transition, which checks the view, asks the delegate
 * when a gesture begins, stores state and touches, and then runs the action with no lock held.
 */
#include "Platform/UIKit/UIGestureRecognizer.h"

#include "Platform/UIKit/UIView.h"

UIGestureRecognizerState UIGestureRecognizer::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::shared_ptr<UIView> UIGestureRecognizer::view() const {
    std::lock_guard lock(mutex_);
    return view_.lock();
}

std::shared_ptr<UIGestureRecognizerDelegate> UIGestureRecognizer::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void UIGestureRecognizer::setDelegate(std::weak_ptr<UIGestureRecognizerDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

size_t UIGestureRecognizer::numberOfTouches() const {
    std::lock_guard lock(mutex_);
    return touches_.size();
}

CGPoint UIGestureRecognizer::locationOfTouch(size_t index, const std::shared_ptr<UIView>& view) const {
    std::lock_guard lock(mutex_);
    // An index past the stored touches gives (0, 0).
    if (index >= touches_.size()) return CGPointZero;
    CGPoint p = touches_[index];
    // Touches are kept in the recogniser's view; another view sees them moved by the difference
    // of the two frames' origins (views that share a superview).
    auto own = view_.lock();
    // Example: own frame origin (10, 20), other view's origin (0, 5), stored touch (3, 4) gives
    // (13, 19).
    if (view && own && view != own) {
        p.x += own->frame().origin.x - view->frame().origin.x;
        p.y += own->frame().origin.y - view->frame().origin.y;
    }
    return p;
}

CGPoint UIGestureRecognizer::locationInView(const std::shared_ptr<UIView>& view) const {
    // Example: touches (0, 0) and (10, 20) give (5, 10); with no touches the result is (0, 0).
    const size_t count = numberOfTouches();
    if (count == 0) return CGPointZero;
    CGPoint sum{};
    for (size_t i = 0; i < count; ++i) {
        const CGPoint p = locationOfTouch(i, view);
        sum.x += p.x;
        sum.y += p.y;
    }
    return CGPointMake(sum.x / static_cast<double>(count), sum.y / static_cast<double>(count));
}

void UIGestureRecognizer::attach(const std::shared_ptr<UIView>& view) {
    std::lock_guard lock(mutex_);
    view_ = view;
}

void UIGestureRecognizer::detach() {
    std::lock_guard lock(mutex_);
    view_.reset();
}

bool UIGestureRecognizer::transition(UIGestureRecognizerState state, std::vector<CGPoint> touches) {
    // Without a view the call changes no state and runs no action.
    if (!view()) return false;
    // Began, or Ended straight from a resting state as a tap does, counts as beginning; Ended
    // after Began or Changed does not ask the delegate.
    if (state == UIGestureRecognizerStateBegan || state == UIGestureRecognizerStateEnded) {
        const bool beginning = this->state() == UIGestureRecognizerStatePossible ||
                               this->state() == UIGestureRecognizerStateEnded ||
                               this->state() == UIGestureRecognizerStateFailed ||
                               this->state() == UIGestureRecognizerStateCancelled;
        if (beginning) {
            auto d = delegate();
            // The delegate is asked with no lock held, so it may read the recogniser; a refusal
            // leaves the previous touches in place.
            if (d && !d->gestureRecognizerShouldBegin(*this)) {
                std::lock_guard lock(mutex_);
                state_ = UIGestureRecognizerStateFailed;
                return false;
            }
        }
    }
    {
        std::lock_guard lock(mutex_);
        state_ = state;
        touches_ = std::move(touches);
    }
    // The action runs after the lock is released, so it can read the state, touches and locations.
    if (action_) action_(*this);
    return true;
}

bool UITapGestureRecognizer::simulateTap(const CGPoint& point) {
    // A discrete gesture: recognised (ended) in one step.
    return transition(UIGestureRecognizerStateEnded, std::vector<CGPoint>(numberOfTouchesRequired, point));
}

double UIPinchGestureRecognizer::scale() const {
    std::lock_guard lock(scaleMutex_);
    return scale_;
}

void UIPinchGestureRecognizer::setScale(double scale) {
    std::lock_guard lock(scaleMutex_);
    scale_ = scale;
}

bool UIPinchGestureRecognizer::simulatePinch(UIGestureRecognizerState state, double scale, const CGPoint& first,
                                             const CGPoint& second) {
    // Stored before the transition so the action sees it; it stays stored even when the transition
    // returns false.
    setScale(scale);
    return transition(state, {first, second});
}
