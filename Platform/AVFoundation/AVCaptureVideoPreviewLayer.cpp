/*
 * Keeps a camera preview layer's settings behind one mutex and converts between points of the
 * layer and camera points of interest. Each public method here locks mutex_ once. The *Locked
 * helpers take no lock and run only with it held, so one conversion reads session, gravity, bounds
 * and connection as a single state. A conversion takes the camera's size from the session's inputs
 * and turns it for the connection's rotation. It then places that picture in the layer by the
 * gravity and finds which part of the camera's picture is shown.
 */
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

// Tests against the layer's own space, from (0, 0) to the bounds' size, with both edges included;
// the bounds' origin and the position are not used.
bool AVCaptureVideoPreviewLayer::containsPoint(const CGPoint& point) const {
    std::lock_guard lock(mutex_);
    return point.x >= 0 && point.y >= 0 && point.x <= bounds_.size.width && point.y <= bounds_.size.height;
}

CGSize AVCaptureVideoPreviewLayer::cameraSizeLocked() const {
    // 1920x1080 is used when there is no session or it has no inputs; with several inputs, the
    // last one's active format wins.
    CGSize picture = CGSizeMake(1920, 1080);
    if (session_) {
        for (const auto& input : session_->inputs()) {
            const auto format = input->device()->activeFormat();
            picture = CGSizeMake(format.width, format.height);
        }
    }
    return picture;
}

CGSize AVCaptureVideoPreviewLayer::shownSizeLocked() const {
    CGSize shown = cameraSizeLocked();
    // A rotation of 90 or 270 degrees swaps the sides, so 1920x1080 is shown as 1080x1920.
    if (connection_->rotationDegrees() % 180 != 0) std::swap(shown.width, shown.height);
    return shown;
}

CGRect AVCaptureVideoPreviewLayer::pictureRectLocked() const {
    const CGSize box = bounds_.size;
    // Resize stretches the picture over the whole box. An empty box is also returned as it is,
    // which keeps the divisions below off zero sizes.
    if (gravity_ == AVLayerVideoGravityResize || box.width <= 0 || box.height <= 0) return CGRect{{0, 0}, box};
    const CGSize picture = shownSizeLocked();
    const double fit = std::min(box.width / picture.width, box.height / picture.height);
    const double fill = std::max(box.width / picture.width, box.height / picture.height);
    // Fit keeps the whole picture inside the box; fill covers the box and lets the picture
    // overflow. For a 390x844 box and a 1080x1920 picture, fit is min(0.361, 0.440) = 0.361,
    // giving 390x693 at y 75. Fill is 0.440, giving 475x844 at x -42.
    const double scale = gravity_ == AVLayerVideoGravityResizeAspectFill ? fill : fit;
    const double width = picture.width * scale;
    const double height = picture.height * scale;
    return CGRectMake((box.width - width) / 2, (box.height - height) / 2, width, height);
}

// The cameras give upright pictures; a portrait connection shows their centred portrait crop
// (as the data output delivers it), so the shown picture is that part of the camera's, unturned.
CGRect AVCaptureVideoPreviewLayer::shownPartLocked() const {
    const CGSize camera = cameraSizeLocked();
    const CGSize shown = shownSizeLocked();
    if (camera.width <= 0 || camera.height <= 0 || shown.width <= 0 || shown.height <= 0) return CGRectMake(0, 0, 1, 1);
    // A 1920x1080 camera shown as 1080x1920 gives a ratio of 0.5625 / 1.778 = 0.316, so the part
    // runs from x 0.342 to 0.658 over the full height. Equal shapes give a ratio of 1 and the
    // whole picture.
    const double ratio = (shown.width / shown.height) / (camera.width / camera.height);
    if (ratio < 1) return CGRectMake((1 - ratio) / 2, 0, ratio, 1);
    return CGRectMake(0, (1 - 1 / ratio) / 2, 1, 1 / ratio);
}

CGPoint AVCaptureVideoPreviewLayer::captureDevicePointOfInterestForPoint(const CGPoint& point) const {
    std::lock_guard lock(mutex_);
    const CGRect rect = pictureRectLocked();
    // Only an empty box gives an empty rectangle, and the camera's centre is returned then.
    if (rect.size.width <= 0 || rect.size.height <= 0) return CGPoint{0.5, 0.5};
    // Points outside the picture rectangle give values below 0 or above 1; they are not clamped.
    double u = (point.x - rect.origin.x) / rect.size.width;
    const double v = (point.y - rect.origin.y) / rect.size.height;
    // Mirroring is undone in the shown picture's own 0-1 space, before the point is placed inside
    // the camera's part.
    if (connection_->isVideoMirrored()) u = 1 - u;
    const CGRect part = shownPartLocked();
    return CGPoint{part.origin.x + u * part.size.width, part.origin.y + v * part.size.height};
}

CGPoint AVCaptureVideoPreviewLayer::pointForCaptureDevicePointOfInterest(const CGPoint& point) const {
    std::lock_guard lock(mutex_);
    const CGRect rect = pictureRectLocked();
    const CGRect part = shownPartLocked();
    // Runs the steps of captureDevicePointOfInterestForPoint backwards: out of the camera's part,
    // unmirrored, then scaled into the picture rectangle.
    double u = (point.x - part.origin.x) / part.size.width;
    const double v = (point.y - part.origin.y) / part.size.height;
    if (connection_->isVideoMirrored()) u = 1 - u;
    return CGPoint{rect.origin.x + u * rect.size.width, rect.origin.y + v * rect.size.height};
}
