#pragma once
// Views in the platform's shape: a frame in the superview's coordinates, bounds in the view's own,
// subviews and autoresizing. A view's layer follows it: subviews' layers are its sublayers, and
// hiding or the content scale reach the layer. Subclasses such as GLKView draw off screen, and
// a layer tree with contents (image views) can be drawn into a bitmap (CALayer::renderInContext).
//
// Views are held by std::shared_ptr (make them with std::make_shared); a view keeps its subviews
// strongly and its superview weakly. Geometry changes lay the view out at once: a size change
// resizes the subviews by their autoresizing masks and then calls layoutSubviews().
// Every accessor may be called from any thread; layout runs on the calling thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <functional>

#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/QuartzCore/CALayer.h"

class UIGestureRecognizer;

using UIViewAutoresizing = uint32_t;
inline constexpr UIViewAutoresizing UIViewAutoresizingNone = 0;
inline constexpr UIViewAutoresizing UIViewAutoresizingFlexibleLeftMargin = 1u << 0;
inline constexpr UIViewAutoresizing UIViewAutoresizingFlexibleWidth = 1u << 1;
inline constexpr UIViewAutoresizing UIViewAutoresizingFlexibleRightMargin = 1u << 2;
inline constexpr UIViewAutoresizing UIViewAutoresizingFlexibleTopMargin = 1u << 3;
inline constexpr UIViewAutoresizing UIViewAutoresizingFlexibleHeight = 1u << 4;
inline constexpr UIViewAutoresizing UIViewAutoresizingFlexibleBottomMargin = 1u << 5;

class UIView : public std::enable_shared_from_this<UIView> {
public:
    explicit UIView(const CGRect& frame = CGRectZero);
    virtual ~UIView();
    UIView(const UIView&) = delete;
    UIView& operator=(const UIView&) = delete;

    // Position and size in the superview. Setting it keeps the bounds origin and takes the size.
    CGRect frame() const;
    void setFrame(const CGRect& frame);
    // Own coordinate system: origin (0, 0) unless set, size of the frame.
    CGRect bounds() const;
    void setBounds(const CGRect& bounds);
    CGPoint center() const;
    void setCenter(const CGPoint& center);
    // Pixels per point of drawables made for this view (1 here).
    CGFloat contentScaleFactor() const;
    void setContentScaleFactor(CGFloat scale);

    std::vector<std::shared_ptr<UIView>> subviews() const;
    std::shared_ptr<UIView> superview() const;
    // Adds on top of the other subviews; a view that has another superview leaves it first.
    void addSubview(const std::shared_ptr<UIView>& view);
    void removeFromSuperview();

    UIViewAutoresizing autoresizingMask() const;
    void setAutoresizingMask(UIViewAutoresizing mask);
    bool autoresizesSubviews() const;
    void setAutoresizesSubviews(bool on);
    bool clipsToBounds() const;
    void setClipsToBounds(bool on);
    bool isHidden() const;
    void setHidden(bool hidden);

    // The backing layer: its bounds are the view's, its position the view's centre.
    const std::shared_ptr<CALayer>& layer() const { return layer_; }

    // Recognisers on this view (kept strongly, in the order added).
    void addGestureRecognizer(const std::shared_ptr<UIGestureRecognizer>& recognizer);
    void removeGestureRecognizer(const std::shared_ptr<UIGestureRecognizer>& recognizer);
    std::vector<std::shared_ptr<UIGestureRecognizer>> gestureRecognizers() const;

    // Animations here take effect at once; the completion runs afterwards on the main queue
    // with finished YES.
    static void animateWithDuration(double duration, const std::function<void()>& animations,
                                    std::function<void(bool)> completion = {});

    // Subclasses place their subviews here; the default does nothing.
    virtual void layoutSubviews() {}
    void setNeedsLayout();
    // Runs layoutSubviews() when a layout is pending.
    void layoutIfNeeded();

    // Marks the content as needing a redraw; drawing subclasses decide when to draw.
    virtual void setNeedsDisplay();
    virtual void setNeedsDisplayInRect(const CGRect& rect);
    bool needsDisplay() const;

protected:
    // Clears the redraw mark (for subclasses once they have drawn).
    void clearNeedsDisplay();

private:
    // Moves subviews by their masks after this view's size went from oldSize to the current size.
    void resizeSubviews(const CGSize& oldSize);
    void sizeChanged(const CGSize& oldSize);
    // Brings the layer's bounds and position in line with the view.
    void syncLayer();

    mutable std::mutex mutex_;
    CGRect frame_{};
    CGRect bounds_{};
    CGFloat contentScaleFactor_ = 1.0;
    std::vector<std::shared_ptr<UIView>> subviews_;
    std::weak_ptr<UIView> superview_;
    UIViewAutoresizing autoresizingMask_ = UIViewAutoresizingNone;
    bool autoresizesSubviews_ = true;
    bool clipsToBounds_ = false;
    bool hidden_ = false;
    bool needsLayout_ = false;
    bool needsDisplay_ = false;
    std::shared_ptr<CALayer> layer_ = std::make_shared<CALayer>();
    std::vector<std::shared_ptr<UIGestureRecognizer>> recognizers_;
};
using UIViewPtr = std::shared_ptr<UIView>;
