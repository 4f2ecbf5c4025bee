#pragma once
// The capture parameter context: the camera input's own settings. The video module builds one
// from its module context; the input mix manager hands it to the input it creates, and the file
// inputs read their pacing rate (videoFps) from it. Most setters store the value and at once tell
// the delegate (the camera input), so that setting a field reconfigures the running camera.
// Fields are read and written whole from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "Platform/CoreGraphics/CGGeometry.h"
#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoParaCtxDelegate.h"

class TRVVideoParaCtx {
public:
    // Plain construction leaves every field zero.
    TRVVideoParaCtx() = default;
    TRVVideoParaCtx(const TRVVideoParaCtx&) = delete;
    TRVVideoParaCtx& operator=(const TRVVideoParaCtx&) = delete;

    // A new context with the capture defaults and no delegate.
    static std::shared_ptr<TRVVideoParaCtx> defaultVideoParaCtx();

    // Held weakly.
    std::shared_ptr<TRVVideoParaCtxDelegate> delegate() const;
    void setDelegate(std::weak_ptr<TRVVideoParaCtxDelegate> delegate);

    uint32_t videoFps() const { return videoFps_.load(); }
    void setVideoFps(uint32_t fps);                      // forwards changeFrameRate
    int64_t videoCaptureMode() const { return videoCaptureMode_.load(); }
    void setVideoCaptureMode(int64_t mode);              // stores
    int64_t videoStreamingQuality() const { return videoStreamingQuality_.load(); }
    void setVideoStreamingQuality(int64_t quality);      // forwards changeCaptureVideoQuality
    int64_t videoCameraPosition() const { return videoCameraPosition_.load(); }
    void setVideoCameraPosition(int64_t position);       // on change only: forwards switchCamera
    int64_t videoCameraOrientation() const { return videoCameraOrientation_.load(); }
    void setVideoCameraOrientation(int64_t orientation); // forwards changeCameraOrientation
    int64_t videoOutputMode() const { return videoOutputMode_.load(); }
    void setVideoOutputMode(int64_t mode);               // forwards switchCaptureMode
    bool isFlashOn() const { return isFlashOn_.load(); }
    void setIsFlashOn(bool on);                          // forwards changeFlash
    bool isZoomGestureOn() const { return isZoomGestureOn_.load(); }
    void setIsZoomGestureOn(bool on);                    // stores
    double zoomScale() const { return zoomScale_.load(); }
    void setZoomScale(double scale);                     // stores
    bool isFrontPreViewMirroredOn() const { return isFrontPreViewMirroredOn_.load(); }
    void setIsFrontPreViewMirroredOn(bool on);           // forwards changeFrontPreViewMirrored
    bool isFrontCodeMirroredOn() const { return isFrontCodeMirroredOn_.load(); }
    void setIsFrontCodeMirroredOn(bool on);              // forwards videoCaptureConnection
    bool isSupportedAutoFocus() const { return isSupportedAutoFocus_.load(); }
    void setIsSupportedAutoFocus(bool on);               // stores
    bool isSupportedManualFocus() const { return isSupportedManualFocus_.load(); }
    void setIsSupportedManualFocus(bool on);             // stores
    bool isSupportedManualFocusFrame() const { return isSupportedManualFocusFrame_.load(); }
    void setIsSupportedManualFocusFrame(bool on);        // stores
    bool isManagerStop() const { return isManagerStop_.load(); }
    void setIsManagerStop(bool on);                      // stores
    bool isCaptureScreen() const { return isCaptureScreen_.load(); }
    void setIsCaptureScreen(bool on);                    // forwards setIsCaptureScreen
    // Always the zero rectangle; setting it does nothing.
    CGRect cropRect() const { return CGRectZero; }
    void setCropRect(const CGRect&) {}
    void updateCropRect(const CGRect&) {}
    // The part of `rect` on the main screen's application frame, at whole pixels, its size cut to
    // multiples of 16; the zero rectangle when the rectangle starts beyond the frame or misses it.
    static CGRect repairedRectWithRect(const CGRect& rect);

private:
    // Calls the operation on the delegate, if any, with no lock held.
    template <typename F>
    void forward(F&& call);

    mutable std::mutex mutex_;  // guards delegate_
    std::weak_ptr<TRVVideoParaCtxDelegate> delegate_;
    std::atomic<uint32_t> videoFps_{0};
    std::atomic<int64_t> videoCaptureMode_{0};
    std::atomic<int64_t> videoStreamingQuality_{0};
    std::atomic<int64_t> videoCameraPosition_{0};
    std::atomic<int64_t> videoCameraOrientation_{0};
    std::atomic<int64_t> videoOutputMode_{0};
    std::atomic<bool> isFlashOn_{false};
    std::atomic<bool> isZoomGestureOn_{false};
    std::atomic<double> zoomScale_{0};
    std::atomic<bool> isFrontPreViewMirroredOn_{false};
    std::atomic<bool> isFrontCodeMirroredOn_{false};
    std::atomic<bool> isSupportedAutoFocus_{false};
    std::atomic<bool> isSupportedManualFocus_{false};
    std::atomic<bool> isSupportedManualFocusFrame_{false};
    std::atomic<bool> isManagerStop_{false};
    std::atomic<bool> isCaptureScreen_{false};
};
