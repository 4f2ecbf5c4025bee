#pragma once
// The layer that shows a session's camera: its session, its own connection (orientation,
// mirroring), its video gravity and bounds, and the conversion between a point of the layer and
// a point of interest of the camera ((0, 0) top left to (1, 1) bottom right of the camera's
// whole upright picture, unmirrored). Like the data output, the layer shows the camera's picture
// unturned: a portrait connection shows its centred portrait part. Nothing is drawn here. All members may be called from any thread.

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
    // mutex_ held: the camera's picture size; the size the layer shows (portrait for a portrait
    // connection); where that picture lies in the layer; which part of the camera's picture it
    // is (0-1 of the camera's width and height).
    CGSize cameraSizeLocked() const;
    CGSize shownSizeLocked() const;
    CGRect pictureRectLocked() const;
    CGRect shownPartLocked() const;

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
