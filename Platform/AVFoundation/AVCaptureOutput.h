#pragma once
// The video data output of a session, its connection and its sample-buffer delegate.
//
// Each captured picture reaches the delegate on the queue the application gave, as a one-sample
// buffer (presentation time on the monotonic clock, nanosecond timescale). With
// alwaysDiscardsLateVideoFrames (the default) a picture that arrives while the delegate is still
// busy with the previous one is dropped and reported to captureOutputDidDropSampleBuffer with the
// reason attachment "FrameWasLate"; otherwise pictures queue up.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/AVFoundation/AVCaptureTypes.h"
#include "Platform/CoreMedia/CMSampleBuffer.h"
#include "Platform/Dispatch/Dispatch.h"

class AVCaptureVideoDataOutput;

// Orientation and mirroring of a picture path (a data output's or a preview layer's).
class AVCaptureConnection {
public:
    bool isVideoOrientationSupported() const { return true; }
    int64_t videoOrientation() const { return orientation_.load(); }
    void setVideoOrientation(int64_t orientation) { orientation_.store(orientation); }
    bool isVideoMirroringSupported() const { return true; }
    bool automaticallyAdjustsVideoMirroring() const { return autoMirroring_.load(); }
    void setAutomaticallyAdjustsVideoMirroring(bool on) { autoMirroring_.store(on); }
    bool isVideoMirrored() const { return mirrored_.load(); }
    // Ignored while the connection adjusts its mirroring itself (the platform refuses it then).
    void setVideoMirrored(bool on) {
        if (!autoMirroring_.load()) mirrored_.store(on);
    }
    // Clockwise degrees that would turn a phone sensor's landscape picture to the connection's
    // orientation. The cameras here give upright pictures: 90 and 270 only make the data
    // output's pictures portrait (their middle, not turned).
    int rotationDegrees() const;

private:
    std::atomic<int64_t> orientation_{AVCaptureVideoOrientationLandscapeRight};
    std::atomic<bool> autoMirroring_{true};
    std::atomic<bool> mirrored_{false};
};
using AVCaptureConnectionPtr = std::shared_ptr<AVCaptureConnection>;

class AVCaptureVideoDataOutputSampleBufferDelegate {
public:
    virtual ~AVCaptureVideoDataOutputSampleBufferDelegate() = default;
    // The buffer is lent for the call.
    virtual void captureOutputDidOutputSampleBuffer(AVCaptureVideoDataOutput*, const CMSampleBufferRef&,
                                                    AVCaptureConnection*) {}
    virtual void captureOutputDidDropSampleBuffer(AVCaptureVideoDataOutput*, const CMSampleBufferRef&,
                                                  AVCaptureConnection*) {}
};

struct AVVideoSettings {
    OSType pixelFormatType = kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;  // kCVPixelBufferPixelFormatTypeKey
    bool metalCompatibility = false;                                          // kCVPixelBufferMetalCompatibilityKey
};

class AVCaptureVideoDataOutput : public std::enable_shared_from_this<AVCaptureVideoDataOutput> {
public:
    AVCaptureVideoDataOutput() = default;
    AVCaptureVideoDataOutput(const AVCaptureVideoDataOutput&) = delete;
    AVCaptureVideoDataOutput& operator=(const AVCaptureVideoDataOutput&) = delete;

    // "420v", "420f" and "BGRA" unless a test narrows the list.
    std::vector<OSType> availableVideoCVPixelFormatTypes() const;
    void setAvailableVideoCVPixelFormatTypes(std::vector<OSType> formats);
    AVVideoSettings videoSettings() const;
    void setVideoSettings(AVVideoSettings settings);
    // The format delivered: the settings' when available, else the first available one.
    OSType deliveredPixelFormat() const;
    bool alwaysDiscardsLateVideoFrames() const { return discardsLate_.load(); }
    void setAlwaysDiscardsLateVideoFrames(bool on) { discardsLate_.store(on); }
    void setSampleBufferDelegate(std::weak_ptr<AVCaptureVideoDataOutputSampleBufferDelegate> delegate,
                                 dispatch_queue_t queue);
    // The output's one video connection; null for other media.
    AVCaptureConnectionPtr connectionWithMediaType(const AVMediaType& mediaType) const {
        return mediaType == AVMediaTypeVideo ? connection_ : nullptr;
    }
    const AVCaptureConnectionPtr& connection() const { return connection_; }

    // Called by the session's capture path with each picture.
    void deliver(const CMSampleBufferRef& sampleBuffer);

private:
    mutable std::mutex mutex_;  // guards the fields below
    std::vector<OSType> available_{kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
                                   kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, kCVPixelFormatType_32BGRA};
    AVVideoSettings settings_;
    std::weak_ptr<AVCaptureVideoDataOutputSampleBufferDelegate> delegate_;
    dispatch_queue_t queue_;

    const AVCaptureConnectionPtr connection_ = std::make_shared<AVCaptureConnection>();
    std::atomic<bool> discardsLate_{true};
    // Pictures queued to the delegate and not yet handled; a drop report is queued.
    std::atomic<int> inFlight_{0};
    std::atomic<bool> dropPending_{false};
};
using AVCaptureVideoDataOutputPtr = std::shared_ptr<AVCaptureVideoDataOutput>;
