#include "Platform/AVFoundation/AVCaptureVideoPreviewLayer.h"

#include <algorithm>

AVCaptureSessionPtr AVCaptureVideoPreviewLayer::session() const {
    std::lock_guard lock(mutex_);
    return session_;
}

void AVCaptureVideoPreviewLayer::setSession(AVCaptureSessionPtr session) {
    std::lock_guard lock(mutex_);
    session_ = std::move(session);
}

AVLayerVideoGravity AVCaptureVideoPreviewLayer::videoGravity() const {
    std::lock_guard lock(mutex_);
    return gravity_;
}

void AVCaptureVideoPreviewLayer::setVideoGravity(const AVLayerVideoGravity& gravity) {
    std::lock_guard lock(mutex_);
    gravity_ = gravity;
}

CGRect AVCaptureVideoPreviewLayer::bounds() const {
    std::lock_guard lock(mutex_);
    return bounds_;
}

void AVCaptureVideoPreviewLayer::setBounds(const CGRect& bounds) {
    std::lock_guard lock(mutex_);
    bounds_ = bounds;
}

CGPoint AVCaptureVideoPreviewLayer::position() const {
    std::lock_guard lock(mutex_);
    return position_;
}

void AVCaptureVideoPreviewLayer::setPosition(const CGPoint& position) {
    std::lock_guard lock(mutex_);
    position_ = position;
}

bool AVCaptureVideoPreviewLayer::masksToBounds() const {
    std::lock_guard lock(mutex_);
    return masksToBounds_;
}

void AVCaptureVideoPreviewLayer::setMasksToBounds(bool on) {
    std::lock_guard lock(mutex_);
    masksToBounds_ = on;
}

bool AVCaptureVideoPreviewLayer::containsPoint(const CGPoint& point) const {
    std::lock_guard lock(mutex_);
    return point.x >= 0 && point.y >= 0 && point.x <= bounds_.size.width && point.y <= bounds_.size.height;
}

CGRect AVCaptureVideoPreviewLayer::pictureRectLocked() const {
    const CGSize box = bounds_.size;
    if (gravity_ == AVLayerVideoGravityResize || box.width <= 0 || box.height <= 0) return CGRect{{0, 0}, box};
    // The camera's aspect as the layer shows it.
    CGSize picture = CGSizeMake(1920, 1080);
    if (session_) {
        for (const auto& input : session_->inputs()) {
            const auto format = input->device()->activeFormat();
            picture = CGSizeMake(format.width, format.height);
        }
    }
    if (connection_->rotationDegrees() % 180 != 0) std::swap(picture.width, picture.height);
    const double fit = std::min(box.width / picture.width, box.height / picture.height);
    const double fill = std::max(box.width / picture.width, box.height / picture.height);
    const double scale = gravity_ == AVLayerVideoGravityResizeAspectFill ? fill : fit;
    const double width = picture.width * scale;
    const double height = picture.height * scale;
    return CGRectMake((box.width - width) / 2, (box.height - height) / 2, width, height);
}

CGPoint AVCaptureVideoPreviewLayer::captureDevicePointOfInterestForPoint(const CGPoint& point) const {
    std::lock_guard lock(mutex_);
    const CGRect rect = pictureRectLocked();
    if (rect.size.width <= 0 || rect.size.height <= 0) return CGPoint{0.5, 0.5};
    double u = (point.x - rect.origin.x) / rect.size.width;
    const double v = (point.y - rect.origin.y) / rect.size.height;
    if (connection_->isVideoMirrored()) u = 1 - u;
    switch (connection_->rotationDegrees()) {
    case 90: return CGPoint{v, 1 - u};
    case 180: return CGPoint{1 - u, 1 - v};
    case 270: return CGPoint{1 - v, u};
    default: return CGPoint{u, v};
    }
}

CGPoint AVCaptureVideoPreviewLayer::pointForCaptureDevicePointOfInterest(const CGPoint& point) const {
    std::lock_guard lock(mutex_);
    const CGRect rect = pictureRectLocked();
    double u = 0;
    double v = 0;
    switch (connection_->rotationDegrees()) {
    case 90: u = 1 - point.y; v = point.x; break;
    case 180: u = 1 - point.x; v = 1 - point.y; break;
    case 270: u = point.y; v = 1 - point.x; break;
    default: u = point.x; v = point.y; break;
    }
    if (connection_->isVideoMirrored()) u = 1 - u;
    return CGPoint{rect.origin.x + u * rect.size.width, rect.origin.y + v * rect.size.height};
}
