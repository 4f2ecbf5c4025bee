#pragma once
// Layers in the platform's shape: geometry (bounds, position, frame), a border, visibility,
// clipping, contents (an image) and sublayers. A layer tree can be drawn into a bitmap context.
//
// Views change their layers on the main queue while the filter stage draws them on its
// processing queue. Each layer guards its own state with its mutex, and a drawing reads each
// layer once under that lock: it sees every layer as it was before or after a change, never
// half-changed, and no layer lock is held while another layer is drawn.

#include <memory>
#include <mutex>
#include <vector>

#include "Platform/CoreGraphics/CGContext.h"
#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/CoreGraphics/CGImage.h"
#include "Platform/UIKit/UIColor.h"

class CALayer : public std::enable_shared_from_this<CALayer> {
public:
    CALayer() = default;
    CALayer(const CALayer&) = delete;
    CALayer& operator=(const CALayer&) = delete;

    // The frame is the bounds size placed around the position (anchor point at the centre).
    CGRect frame() const;
    void setFrame(const CGRect& frame);
    CGRect bounds() const;
    void setBounds(const CGRect& bounds);
    CGPoint position() const;
    void setPosition(const CGPoint& position);

    CGFloat borderWidth() const;
    void setBorderWidth(CGFloat width);
    UIColor borderColor() const;
    void setBorderColor(const UIColor& color);
    bool isHidden() const;
    void setHidden(bool hidden);
    bool masksToBounds() const;
    void setMasksToBounds(bool on);
    CGFloat contentsScale() const;
    void setContentsScale(CGFloat scale);
    // The image shown, stretched over the bounds; null for none.
    CGImageRef contents() const;
    void setContents(const CGImageRef& image);

    std::vector<std::shared_ptr<CALayer>> sublayers() const;
    std::shared_ptr<CALayer> superlayer() const;
    void addSublayer(const std::shared_ptr<CALayer>& layer);
    void removeFromSuperlayer();

    // Whether the point (in the layer's own coordinates) lies inside its bounds.
    bool containsPoint(const CGPoint& point) const;

    // Draws the layer and its sublayers, back to front, in the context's user space taken as the
    // layer's own coordinates (y downward); hidden layers and their sublayers are skipped.
    void renderInContext(CGContext& context) const;

private:
    void draw(CGContext& context, bool placeInSuperlayer) const;

    mutable std::mutex mutex_;
    CGRect bounds_{};
    CGPoint position_{};
    CGFloat borderWidth_ = 0;
    UIColor borderColor_{0, 0, 0, 1};
    bool hidden_ = false;
    bool masksToBounds_ = false;
    CGFloat contentsScale_ = 1;
    CGImageRef contents_;
    std::vector<std::shared_ptr<CALayer>> sublayers_;
    std::weak_ptr<CALayer> superlayer_;
};
using CALayerPtr = std::shared_ptr<CALayer>;
