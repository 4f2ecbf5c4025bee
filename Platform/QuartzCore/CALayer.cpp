/*
 * Keeps a layer's geometry, appearance and sublayer tree behind a mutex in each layer, and draws
 * the tree into a CGContext. Position is the centre of the layer in its superlayer's space, and
 * the frame is derived from it and the bounds size. A parent holds its sublayers strongly and each
 * child holds its parent weakly. draw() copies a layer's state under its lock, then draws and
 * recurses without holding it, moving each sublayer into its own space and flipping contents
 * upright.
 */
#include "Platform/QuartzCore/CALayer.h"

#include <algorithm>

// Example: bounds size 100x50 and position (60,40) give a frame origin of (10,15).
CGRect CALayer::frame() const {
    std::lock_guard lock(mutex_);
    return CGRectMake(position_.x - bounds_.size.width / 2, position_.y - bounds_.size.height / 2, bounds_.size.width,
                      bounds_.size.height);
}

// Only the bounds size changes; the bounds origin is kept.
void CALayer::setFrame(const CGRect& frame) {
    std::lock_guard lock(mutex_);
    bounds_.size = frame.size;
    position_ = CGPointMake(frame.origin.x + frame.size.width / 2, frame.origin.y + frame.size.height / 2);
}

CGRect CALayer::bounds() const {
    std::lock_guard lock(mutex_);
    return bounds_;
}

void CALayer::setBounds(const CGRect& bounds) {
    std::lock_guard lock(mutex_);
    bounds_ = bounds;
}

CGPoint CALayer::position() const {
    std::lock_guard lock(mutex_);
    return position_;
}

void CALayer::setPosition(const CGPoint& position) {
    std::lock_guard lock(mutex_);
    position_ = position;
}

CGFloat CALayer::borderWidth() const {
    std::lock_guard lock(mutex_);
    return borderWidth_;
}

void CALayer::setBorderWidth(CGFloat width) {
    std::lock_guard lock(mutex_);
    borderWidth_ = width;
}

UIColor CALayer::borderColor() const {
    std::lock_guard lock(mutex_);
    return borderColor_;
}

void CALayer::setBorderColor(const UIColor& color) {
    std::lock_guard lock(mutex_);
    borderColor_ = color;
}

bool CALayer::isHidden() const {
    std::lock_guard lock(mutex_);
    return hidden_;
}

void CALayer::setHidden(bool hidden) {
    std::lock_guard lock(mutex_);
    hidden_ = hidden;
}

bool CALayer::masksToBounds() const {
    std::lock_guard lock(mutex_);
    return masksToBounds_;
}

void CALayer::setMasksToBounds(bool on) {
    std::lock_guard lock(mutex_);
    masksToBounds_ = on;
}

CGFloat CALayer::contentsScale() const {
    std::lock_guard lock(mutex_);
    return contentsScale_;
}

void CALayer::setContentsScale(CGFloat scale) {
    std::lock_guard lock(mutex_);
    contentsScale_ = scale;
}

std::vector<std::shared_ptr<CALayer>> CALayer::sublayers() const {
    std::lock_guard lock(mutex_);
    return sublayers_;
}

std::shared_ptr<CALayer> CALayer::superlayer() const {
    std::lock_guard lock(mutex_);
    return superlayer_.lock();
}

// Null and self are ignored. Detaching from the former parent first keeps a layer in one list
// only, so re-adding to the same parent moves it to the end.
void CALayer::addSublayer(const std::shared_ptr<CALayer>& layer) {
    if (!layer || layer.get() == this) return;
    layer->removeFromSuperlayer();
    {
        std::lock_guard lock(mutex_);
        sublayers_.push_back(layer);
    }
    // Each lock is released before the next one is taken, here and in removeFromSuperlayer.
    std::lock_guard lock(layer->mutex_);
    layer->superlayer_ = weak_from_this();
}

void CALayer::removeFromSuperlayer() {
    std::shared_ptr<CALayer> parent;
    {
        std::lock_guard lock(mutex_);
        parent = superlayer_.lock();
        superlayer_.reset();
    }
    // No parent: nothing more to do. Otherwise the entry is found by pointer identity.
    if (!parent) return;
    std::lock_guard lock(parent->mutex_);
    auto& list = parent->sublayers_;
    list.erase(std::remove_if(list.begin(), list.end(), [this](const auto& l) { return l.get() == this; }), list.end());
}

// Tested in the layer's own bounds coordinates, half-open: the right and bottom edges are outside.
bool CALayer::containsPoint(const CGPoint& point) const {
    std::lock_guard lock(mutex_);
    return point.x >= bounds_.origin.x && point.y >= bounds_.origin.y &&
           point.x < bounds_.origin.x + bounds_.size.width && point.y < bounds_.origin.y + bounds_.size.height;
}

CGImageRef CALayer::contents() const {
    std::lock_guard lock(mutex_);
    return contents_;
}

void CALayer::setContents(const CGImageRef& image) {
    std::lock_guard lock(mutex_);
    contents_ = image;
}

// The receiver is drawn in its bounds coordinates, with no offset from its position.
void CALayer::renderInContext(CGContext& context) const { draw(context, false); }

void CALayer::draw(CGContext& context, bool placeInSuperlayer) const {
    CGRect bounds;
    CGPoint position;
    CGImageRef contents;
    std::vector<std::shared_ptr<CALayer>> sublayers;
    {
        std::lock_guard lock(mutex_);
        // A hidden layer skips its whole subtree.
        if (hidden_) return;
        bounds = bounds_;
        position = position_;
        contents = contents_;
        sublayers = sublayers_;
    }
    context.saveGState();
    // Example: position (60,40) with bounds (0,0,100,50) translates by (10,15).
    if (placeInSuperlayer) {
        // From the superlayer's coordinates into this layer's (anchor point at the centre).
        context.translateCTM(position.x - bounds.size.width / 2 - bounds.origin.x,
                             position.y - bounds.size.height / 2 - bounds.origin.y);
    }
    if (contents) {
        // Layer space runs downward; the image is drawn upright in it.
        context.saveGState();
        // Maps y to origin.y + height - y, so the image drawn over 0..height lands on
        // origin.y..origin.y+height, upside up.
        context.translateCTM(0, bounds.origin.y + bounds.size.height);
        context.scaleCTM(1, -1);
        context.drawImage(CGRectMake(bounds.origin.x, 0, bounds.size.width, bounds.size.height), contents);
        context.restoreGState();
    }
    // In list order, later sublayers over earlier ones; each runs inside this layer's saved state,
    // so translations accumulate down the tree.
    for (const auto& sublayer : sublayers) sublayer->draw(context, true);
    context.restoreGState();
}
