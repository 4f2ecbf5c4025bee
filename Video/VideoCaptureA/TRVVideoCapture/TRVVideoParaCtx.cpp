/*
 * Holds the capture defaults, the setters and the rectangle clipping helper. Each setter stores
 * its field atomically. Those that forward then call the matching delegate operation through
 * forward, which resolves the weak delegate once per call and does nothing when it is gone.
 */
#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoParaCtx.h"

#include <algorithm>
#include <cmath>

#include "Platform/UIKit/UIScreen.h"

// The context is new and has no delegate yet, so none of these setters reaches a receiver; they
// only fill the fields.
std::shared_ptr<TRVVideoParaCtx> TRVVideoParaCtx::defaultVideoParaCtx() {
    auto ctx = std::make_shared<TRVVideoParaCtx>();
    ctx->setVideoFps(30);
    ctx->setVideoCameraOrientation(0);
    ctx->setVideoOutputMode(0);
    ctx->setVideoStreamingQuality(4);
    ctx->setVideoCaptureMode(0);
    ctx->setVideoCameraPosition(1);
    ctx->setIsFlashOn(true);
    ctx->setIsZoomGestureOn(true);
    ctx->setIsFrontPreViewMirroredOn(true);
    ctx->setIsFrontCodeMirroredOn(false);
    ctx->setZoomScale(1.0);
    ctx->setIsSupportedAutoFocus(true);
    ctx->setIsSupportedManualFocus(true);
    ctx->setIsSupportedManualFocusFrame(true);
    ctx->setIsManagerStop(true);
    ctx->setIsCaptureScreen(false);
    ctx->setCropRect(CGRectZero);
    return ctx;
}

template <typename F>
void TRVVideoParaCtx::forward(F&& call) {
    // The shared pointer from delegate() is held for the whole call, so the receiver cannot be
    // destroyed while it runs.
    if (auto receiver = delegate()) call(*receiver);
}

// Apart from the camera position, forwarding setters tell the delegate even when the value is
// unchanged.
void TRVVideoParaCtx::setVideoFps(uint32_t fps) {
    videoFps_.store(fps);
    forward([fps](TRVVideoParaCtxDelegate& d) { d.changeFrameRate(fps); });
}

void TRVVideoParaCtx::setVideoCaptureMode(int64_t mode) { videoCaptureMode_.store(mode); }

void TRVVideoParaCtx::setVideoStreamingQuality(int64_t quality) {
    videoStreamingQuality_.store(quality);
    forward([quality](TRVVideoParaCtxDelegate& d) { d.changeCaptureVideoQuality(quality); });
}

void TRVVideoParaCtx::setVideoCameraPosition(int64_t position) {
    // exchange stores the value and reads the old one in one atomic step. Setting 1 twice forwards
    // once, and when two threads set the same new value, only one of them forwards.
    if (videoCameraPosition_.exchange(position) == position) return;
    forward([position](TRVVideoParaCtxDelegate& d) { d.switchCamera(position); });
}

void TRVVideoParaCtx::setVideoCameraOrientation(int64_t orientation) {
    videoCameraOrientation_.store(orientation);
    forward([orientation](TRVVideoParaCtxDelegate& d) { d.changeCameraOrientation(orientation); });
}

void TRVVideoParaCtx::setVideoOutputMode(int64_t mode) {
    videoOutputMode_.store(mode);
    forward([mode](TRVVideoParaCtxDelegate& d) { d.switchCaptureMode(mode); });
}

void TRVVideoParaCtx::setIsFlashOn(bool on) {
    isFlashOn_.store(on);
    forward([on](TRVVideoParaCtxDelegate& d) { d.changeFlash(on); });
}

void TRVVideoParaCtx::setIsZoomGestureOn(bool on) { isZoomGestureOn_.store(on); }
void TRVVideoParaCtx::setZoomScale(double scale) { zoomScale_.store(scale); }

void TRVVideoParaCtx::setIsFrontPreViewMirroredOn(bool on) {
    isFrontPreViewMirroredOn_.store(on);
    forward([](TRVVideoParaCtxDelegate& d) { d.changeFrontPreViewMirrored(); });
}

void TRVVideoParaCtx::setIsFrontCodeMirroredOn(bool on) {
    isFrontCodeMirroredOn_.store(on);
    forward([](TRVVideoParaCtxDelegate& d) { d.videoCaptureConnection(); });
}

void TRVVideoParaCtx::setIsSupportedAutoFocus(bool on) { isSupportedAutoFocus_.store(on); }
void TRVVideoParaCtx::setIsSupportedManualFocus(bool on) { isSupportedManualFocus_.store(on); }
void TRVVideoParaCtx::setIsSupportedManualFocusFrame(bool on) { isSupportedManualFocusFrame_.store(on); }
void TRVVideoParaCtx::setIsManagerStop(bool on) { isManagerStop_.store(on); }

void TRVVideoParaCtx::setIsCaptureScreen(bool on) {
    isCaptureScreen_.store(on);
    forward([on](TRVVideoParaCtxDelegate& d) { d.setIsCaptureScreen(on); });
}

CGRect TRVVideoParaCtx::repairedRectWithRect(const CGRect& rect) {
    const auto screen = UIScreen::mainScreen();
    // Without a main screen the frame is zero, and any rectangle then comes back as the zero
    // rectangle.
    const CGRect frame = screen ? screen->applicationFrame() : CGRectZero;
    // The negated comparisons also send a NaN origin to the zero rectangle.
    if (!(rect.origin.x < frame.size.width) || !(rect.origin.y < frame.size.height)) return CGRectZero;
    // A rectangle of negative size spans the other way, as the platform's geometry reads it.
    const double x0 = std::min(rect.origin.x, rect.origin.x + rect.size.width);
    const double x1 = std::max(rect.origin.x, rect.origin.x + rect.size.width);
    const double y0 = std::min(rect.origin.y, rect.origin.y + rect.size.height);
    const double y1 = std::max(rect.origin.y, rect.origin.y + rect.size.height);
    const double left = std::max(x0, frame.origin.x);
    const double right = std::min(x1, frame.origin.x + frame.size.width);
    const double top = std::max(y0, frame.origin.y);
    const double bottom = std::min(y1, frame.origin.y + frame.size.height);
    // An empty or NaN intersection yields the zero rectangle.
    if (!(left < right) || !(top < bottom)) return CGRectZero;
    // Example on a 375 x 667 frame at the origin: rect (10.7, 20.2, 100, 50) clips to left 10.7,
    // right 110.7, top 20.2, bottom 70.2. The origin truncates to (10, 20), and the sizes 100 and
    // 50 cut to 96 and 48.
    const auto multipleOf16 = [](double v) { return std::trunc(std::trunc(v) / 16.0) * 16.0; };
    return CGRectMake(std::trunc(left), std::trunc(top), multipleOf16(right - left), multipleOf16(bottom - top));
}
