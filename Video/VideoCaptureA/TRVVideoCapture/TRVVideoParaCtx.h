#pragma once
// The capture parameter context: the camera input's own settings. The video module builds one
// from its module context; the input mix manager hands it to the input it creates, and the file
// inputs read their pacing rate (videoFps) from it. Most setters store the value and at once tell
// the delegate (the camera input), so that setting a field reconfigures the running camera.
// Fields are read and written whole from any thread.

#include <atomic>
#include <cstdint>
#include <memory>

#include "Platform/CoreGraphics/CGGeometry.h"
#include "Video/TRVVideoBasic/Common/TRVCameraParaFields.h"
#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoParaCtxDelegate.h"

class TRVVideoParaCtx : public TRVCameraParaFields {
public:
    // Plain construction leaves every field zero.
    TRVVideoParaCtx() = default;

    // A new context with the capture defaults and no delegate.
    static std::shared_ptr<TRVVideoParaCtx> defaultVideoParaCtx();

    // Held weakly.
    std::shared_ptr<TRVVideoParaCtxDelegate> delegate() const { return delegate_.get(); }
    void setDelegate(std::weak_ptr<TRVVideoParaCtxDelegate> delegate) { delegate_.set(std::move(delegate)); }

    void setVideoFps(uint32_t fps);                      // forwards changeFrameRate
    void setVideoCaptureMode(int64_t mode);              // stores
    void setVideoStreamingQuality(int64_t quality);      // forwards changeCaptureVideoQuality
    void setVideoCameraPosition(int64_t position);       // on change only: forwards switchCamera
    void setVideoCameraOrientation(int64_t orientation); // forwards changeCameraOrientation
    void setVideoOutputMode(int64_t mode);               // forwards switchCaptureMode
    void setIsFlashOn(bool on);                          // forwards changeFlash
    void setIsZoomGestureOn(bool on);                    // stores
    void setZoomScale(double scale);                     // stores
    void setIsFrontPreViewMirroredOn(bool on);           // forwards changeFrontPreViewMirrored
    void setIsFrontCodeMirroredOn(bool on);              // forwards videoCaptureConnection
    void setIsSupportedAutoFocus(bool on);               // stores
    void setIsSupportedManualFocus(bool on);             // stores
    void setIsSupportedManualFocusFrame(bool on);        // stores
    bool isManagerStop() const { return isManagerStop_.load(); }
    void setIsManagerStop(bool on);                      // stores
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

    TRVWeakDelegate<TRVVideoParaCtxDelegate> delegate_;
    std::atomic<bool> isManagerStop_{false};
};
