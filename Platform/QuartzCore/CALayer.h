#pragma once
// Layers in the platform's shape: geometry (bounds, position, frame), a border, visibility,
// clipping and sublayers. Nothing is drawn; the layer tree is state that tests read.
// Every accessor may be called from any thread.

#include <memory>
#include <mutex>
#include <vector>

#include "Platform/CoreGraphics/CGGeometry.h"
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

    std::vector<std::shared_ptr<CALayer>> sublayers() const;
    std::shared_ptr<CALayer> superlayer() const;
    void addSublayer(const std::shared_ptr<CALayer>& layer);
    void removeFromSuperlayer();

    // Whether the point (in the layer's own coordinates) lies inside its bounds.
    bool containsPoint(const CGPoint& point) const;

private:
    mutable std::mutex mutex_;
    CGRect bounds_{};
    CGPoint position_{};
    CGFloat borderWidth_ = 0;
    UIColor borderColor_{0, 0, 0, 1};
    bool hidden_ = false;
    bool masksToBounds_ = false;
    CGFloat contentsScale_ = 1;
    std::vector<std::shared_ptr<CALayer>> sublayers_;
    std::weak_ptr<CALayer> superlayer_;
};
using CALayerPtr = std::shared_ptr<CALayer>;
