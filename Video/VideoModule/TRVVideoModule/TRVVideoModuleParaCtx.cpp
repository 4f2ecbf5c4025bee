/*
 * Implements the configuration context: a factory that fills a fresh context with the module's
 * defaults, and two write paths that every setter goes through. storeAndForward writes an atomic
 * field and hands the new value to the delegate, optionally skipping unchanged values, while store
 * only writes. Both hold writeMutex_, so one thread's store and its forward finish before another
 * thread's write starts, while the atomic getters read without any lock. The crop rectangle is the
 * one non-atomic value and also takes valueMutex_.
 */
#include "Video/VideoModule/TRVVideoModule/TRVVideoModuleParaCtx.h"

// Fills the context through the ordinary setters. The new context has no delegate yet, so
// delegate() yields null on each call and nothing is forwarded. Encode width and height are not
// set and stay zero.
std::shared_ptr<TRVVideoModuleParaCtx> TRVVideoModuleParaCtx::defaultVideoParaCtx() {
    auto ctx = std::make_shared<TRVVideoModuleParaCtx>();
    ctx->setVideoFps(30);
    ctx->setVideoCameraOrientation(TRVVideoCameraOrientationPortrait);
    ctx->setVideoOutputMode(TRVVideoOutputModeYUV_420F);
    ctx->setVideoStreamingQuality(TRVVideoStreamingQualityHigh);
    ctx->setVideoCaptureMode(TRVVideoCaptureModeDataOutput);
    ctx->setVideoCameraPosition(TRVVideoCameraPositionFront);
    ctx->setIsFlashOn(true);
    ctx->setIsZoomGestureOn(true);
    ctx->setIsFrontPreViewMirroredOn(true);
    ctx->setIsFrontCodeMirroredOn(false);
    ctx->setZoomScale(1.0);
    ctx->setIsSupportedAutoFocus(true);
    ctx->setIsSupportedManualFocus(true);
    ctx->setIsSupportedManualFocusFrame(true);
    ctx->setIsSupportedFilter(true);
    ctx->setFilterType(0);
    ctx->setIsSupportedWaterMask(true);
    ctx->setScaleMode(1);
    ctx->setIsSupportedExternalPreProcessor(false);
    ctx->setIsSupportedPreProcessor(true);
    ctx->setIsCaptureScreen(false);
    ctx->setCropRect(CGRectZero);
    ctx->setInputType(TRVVideoInputTypeCamera);
    ctx->setFillMode(2);
    ctx->setRenderType(0);
    ctx->setShaderType(0);
    return ctx;
}

template <typename T, typename Arg>
void TRVVideoModuleParaCtx::storeAndForward(std::atomic<T>& field, T value, bool onlyOnChange,
                                            void (Delegate::*operation)(Arg)) {
    // The lock is recursive, so a delegate that calls a setter from inside its callback on the
    // same thread re-enters without deadlock. Writers on other threads wait until the callback
    // returns. Readers may already see the new value before the delegate has applied it.
    std::lock_guard lock(writeMutex_);
    // With onlyOnChange, a repeated value is neither stored nor forwarded: setting orientation 0
    // twice reaches the delegate once.
    if (onlyOnChange && field.load() == value) return;
    field.store(value);
    // The weak delegate is promoted only for this call; if it is gone, the value stays stored and
    // nothing is forwarded. The cast converts to the delegate's parameter type: an fps of 30
    // passed as uint32_t arrives as int64_t 30.
    if (auto receiver = delegate()) (receiver.get()->*operation)(static_cast<Arg>(value));
}

template <typename T>
void TRVVideoModuleParaCtx::store(std::atomic<T>& field, T value) {
    // Takes the same writer lock so that a plain store cannot land between another thread's store
    // and its forward. No delegate is told.
    std::lock_guard lock(writeMutex_);
    field.store(value);
}

void TRVVideoModuleParaCtx::setVideoFps(uint32_t fps) {
    storeAndForward(videoFps_, fps, false, &Delegate::setVideoFps);
}
void TRVVideoModuleParaCtx::setVideoCaptureMode(int64_t mode) {
    storeAndForward(videoCaptureMode_, mode, false, &Delegate::setVideoCaptureMode);
}
void TRVVideoModuleParaCtx::setVideoStreamingQuality(int64_t quality) {
    storeAndForward(videoStreamingQuality_, quality, false, &Delegate::setVideoStreamingQuality);
}
void TRVVideoModuleParaCtx::setVideoCameraPosition(int64_t position) {
    storeAndForward(videoCameraPosition_, position, false, &Delegate::setVideoCameraPosition);
}
void TRVVideoModuleParaCtx::setVideoOutputMode(int64_t mode) {
    storeAndForward(videoOutputMode_, mode, false, &Delegate::setVideoOutputMode);
}
void TRVVideoModuleParaCtx::setIsFlashOn(bool on) {
    storeAndForward(isFlashOn_, on, false, &Delegate::setIsFlashOn);
}
void TRVVideoModuleParaCtx::setIsZoomGestureOn(bool on) {
    storeAndForward(isZoomGestureOn_, on, false, &Delegate::setIsZoomGestureOn);
}
void TRVVideoModuleParaCtx::setIsFrontPreViewMirroredOn(bool on) {
    storeAndForward(isFrontPreViewMirroredOn_, on, false, &Delegate::setIsFrontPreViewMirroredOn);
}
void TRVVideoModuleParaCtx::setIsFrontCodeMirroredOn(bool on) {
    storeAndForward(isFrontCodeMirroredOn_, on, false, &Delegate::setIsFrontCodeMirroredOn);
}
void TRVVideoModuleParaCtx::setIsSupportedAutoFocus(bool on) {
    storeAndForward(isSupportedAutoFocus_, on, false, &Delegate::setIsSupportedAutoFocus);
}
void TRVVideoModuleParaCtx::setIsSupportedManualFocus(bool on) {
    storeAndForward(isSupportedManualFocus_, on, false, &Delegate::setIsSupportedManualFocus);
}
void TRVVideoModuleParaCtx::setIsSupportedManualFocusFrame(bool on) {
    storeAndForward(isSupportedManualFocusFrame_, on, false, &Delegate::setIsSupportedManualFocusFrame);
}
void TRVVideoModuleParaCtx::setIsSupportedWaterMask(bool on) {
    storeAndForward(isSupportedWaterMask_, on, false, &Delegate::setIsSupportedWaterMask);
}
void TRVVideoModuleParaCtx::setScaleMode(int64_t mode) {
    storeAndForward(scaleMode_, mode, false, &Delegate::setScaleMode);
}
void TRVVideoModuleParaCtx::setIsCaptureScreen(bool on) {
    storeAndForward(isCaptureScreen_, on, false, &Delegate::setIsCaptureScreen);
}

// These setters compare before forwarding. A value stored while there was no delegate, for
// instance by the factory, is therefore not forwarded when it is later set again to the same
// value.
void TRVVideoModuleParaCtx::setVideoCameraOrientation(int64_t orientation) {
    storeAndForward(videoCameraOrientation_, orientation, true, &Delegate::setVideoCameraOrientation);
}
void TRVVideoModuleParaCtx::setInputType(int64_t type) {
    storeAndForward(inputType_, type, true, &Delegate::setVideoInputType);
}
void TRVVideoModuleParaCtx::setFillMode(int64_t mode) {
    storeAndForward(fillMode_, mode, true, &Delegate::setRenderFillMode);
}
void TRVVideoModuleParaCtx::setRenderType(int64_t type) {
    storeAndForward(renderType_, type, true, &Delegate::setRenderType);
}

// The delegate hears nothing of these fields; a change counts only where something reads them.
void TRVVideoModuleParaCtx::setEncodeWidth(float width) { store(encodeWidth_, width); }
void TRVVideoModuleParaCtx::setEncodeHeight(float height) { store(encodeHeight_, height); }
void TRVVideoModuleParaCtx::setZoomScale(double scale) { store(zoomScale_, scale); }
void TRVVideoModuleParaCtx::setFilterType(int64_t type) { store(filterType_, type); }
void TRVVideoModuleParaCtx::setIsSupportedFilter(bool on) { store(isSupportedFilter_, on); }
void TRVVideoModuleParaCtx::setIsSupportedExternalPreProcessor(bool on) {
    store(isSupportedExternalPreProcessor_, on);
}
void TRVVideoModuleParaCtx::setIsSupportedPreProcessor(bool on) { store(isSupportedPreProcessor_, on); }
void TRVVideoModuleParaCtx::setShaderType(int64_t type) { store(shaderType_, type); }

CGRect TRVVideoModuleParaCtx::cropRect() const {
    // Only valueMutex_ is taken, so a read does not wait for a writer whose delegate callback is
    // still running.
    std::lock_guard lock(valueMutex_);
    return cropRect_;
}

void TRVVideoModuleParaCtx::setCropRect(const CGRect& rect) {
    // The lock order is writeMutex_ and then valueMutex_, and any other path that takes both must
    // keep it. No delegate is told of the new rectangle.
    std::lock_guard writer(writeMutex_);
    std::lock_guard lock(valueMutex_);
    cropRect_ = rect;
}
