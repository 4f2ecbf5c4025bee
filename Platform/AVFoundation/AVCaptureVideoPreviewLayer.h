#pragma once
// The layer that shows a session's camera: its session, its own connection (orientation,
// mirroring), its video gravity and bounds, and the conversion between a point of the layer and
// a point of interest of the camera ((0, 0) top left to (1, 1) bottom right of the camera's
// landscape picture). Nothing is drawn here. All members may be called from any thread.

#include <memory>
#include <mutex>

#include "Platform/AVFoundation/AVCaptureSession.h"

class AVCaptureVideoPreviewLayer {
public:
    AVCaptureVideoPreviewLayer() = default;
    AVCaptureVideoPreviewLayer(const AVCaptureVideoPreviewLayer&) = delete;
    AVCaptureVideoPreviewLayer& operator=(const AVCaptureVideoPreviewLayer&) = delete;

    AVCaptureSessionPtr session() const;
    void setSession(AVCaptureSessionPtr session);
    const AVCaptureConnectionPtr& connection() const { return connection_; }
    AVLayerVideoGravity videoGravity() const;
    void setVideoGravity(const AVLayerVideoGravity& gravity);
    CGRect bounds() const;
    void setBounds(const CGRect& bounds);
    CGPoint position() const;
    void setPosition(const CGPoint& position);
    bool masksToBounds() const;
    void setMasksToBounds(bool on);
    bool containsPoint(const CGPoint& point) const;

    CGPoint captureDevicePointOfInterestForPoint(const CGPoint& point) const;
    CGPoint pointForCaptureDevicePointOfInterest(const CGPoint& point) const;

private:
    // Where the picture lies in the layer (mutex_ held).
    CGRect pictureRectLocked() const;

    const AVCaptureConnectionPtr connection_ = [] {
        auto connection = std::make_shared<AVCaptureConnection>();
        connection->setVideoOrientation(AVCaptureVideoOrientationPortrait);
        return connection;
    }();
    mutable std::mutex mutex_;  // guards the fields below
    AVCaptureSessionPtr session_;
    AVLayerVideoGravity gravity_ = AVLayerVideoGravityResizeAspect;
    CGRect bounds_ = CGRectZero;
    CGPoint position_{0, 0};
    bool masksToBounds_ = false;
};
