#pragma once
// Tap and pinch recognisers in the platform's shape. Nothing here reads a touch screen: tests
// (and tools) drive a recogniser with the touches of a gesture, and it runs its actions as the
// platform would, on the calling thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/CoreGraphics/CGGeometry.h"

class UIView;
class UIGestureRecognizer;

enum UIGestureRecognizerState : int64_t {
    UIGestureRecognizerStatePossible = 0,
    UIGestureRecognizerStateBegan = 1,
    UIGestureRecognizerStateChanged = 2,
    UIGestureRecognizerStateEnded = 3,
    UIGestureRecognizerStateCancelled = 4,
    UIGestureRecognizerStateFailed = 5,
    UIGestureRecognizerStateRecognized = UIGestureRecognizerStateEnded,
};

class UIGestureRecognizerDelegate {
public:
    virtual ~UIGestureRecognizerDelegate() = default;
    // Asked before a gesture begins; NO keeps it from beginning.
    virtual bool gestureRecognizerShouldBegin(UIGestureRecognizer&) { return true; }
};

class UIGestureRecognizer {
public:
    using Action = std::function<void(UIGestureRecognizer&)>;

    explicit UIGestureRecognizer(Action action) : action_(std::move(action)) {}
    virtual ~UIGestureRecognizer() = default;
    UIGestureRecognizer(const UIGestureRecognizer&) = delete;
    UIGestureRecognizer& operator=(const UIGestureRecognizer&) = delete;

    UIGestureRecognizerState state() const;
    std::shared_ptr<UIView> view() const;
    std::shared_ptr<UIGestureRecognizerDelegate> delegate() const;
    void setDelegate(std::weak_ptr<UIGestureRecognizerDelegate> delegate);

    // Touch locations in the coordinates of the given view (the recogniser's view: its bounds).
    size_t numberOfTouches() const;
    CGPoint locationOfTouch(size_t index, const std::shared_ptr<UIView>& view) const;
    // The centroid of the touches.
    CGPoint locationInView(const std::shared_ptr<UIView>& view) const;

protected:
    friend class UIView;
    void attach(const std::shared_ptr<UIView>& view);
    void detach();
    // Moves to the state with the touches (in the view's bounds coordinates) and runs the action.
    // Beginning asks the delegate first; a refusal fails the gesture without an action.
    bool transition(UIGestureRecognizerState state, std::vector<CGPoint> touches);

private:
    Action action_;
    mutable std::mutex mutex_;
    UIGestureRecognizerState state_ = UIGestureRecognizerStatePossible;
    std::weak_ptr<UIView> view_;
    std::weak_ptr<UIGestureRecognizerDelegate> delegate_;
    std::vector<CGPoint> touches_;
};

class UITapGestureRecognizer : public UIGestureRecognizer {
public:
    using UIGestureRecognizer::UIGestureRecognizer;
    size_t numberOfTapsRequired = 1;
    size_t numberOfTouchesRequired = 1;

    // A completed tap at the point of the view (as many taps as required). False when the
    // recogniser is not on a view or the delegate refused it.
    bool simulateTap(const CGPoint& point);
};

class UIPinchGestureRecognizer : public UIGestureRecognizer {
public:
    using UIGestureRecognizer::UIGestureRecognizer;
    double scale() const;
    void setScale(double scale);

    // One step of a pinch: began (asks the delegate), changed or ended, with the scale relative
    // to the start and the two touch points.
    bool simulatePinch(UIGestureRecognizerState state, double scale, const CGPoint& first, const CGPoint& second);

private:
    mutable std::mutex scaleMutex_;
    double scale_ = 1.0;
};
