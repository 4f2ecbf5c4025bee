/*
 * Declares one pure virtual for each forwarded field. The context calls each one while it holds
 * its writer lock, so an implementation must not wait on another thread that is itself setting a
 * field.
 */
#pragma once
// Receiver of the changes made through a TRVVideoModuleParaCtx: the running video module, which
// applies each new value at once.

#include <cstdint>

class TRVVideoModuleParaCtxDelegate {
public:
    virtual ~TRVVideoModuleParaCtxDelegate() = default;

    // Takes int64_t although the context's setter takes uint32_t, so the value arrives widened.
    virtual void setVideoFps(int64_t fps) = 0;
    virtual void setVideoCaptureMode(int64_t mode) = 0;
    virtual void setVideoStreamingQuality(int64_t quality) = 0;
    virtual void setVideoCameraPosition(int64_t position) = 0;
    // Called only when the orientation actually changes, and the same holds for setVideoInputType,
    // setRenderFillMode and setRenderType.
    virtual void setVideoCameraOrientation(int64_t orientation) = 0;
    virtual void setVideoOutputMode(int64_t mode) = 0;
    virtual void setIsFlashOn(bool on) = 0;
    virtual void setIsZoomGestureOn(bool on) = 0;
    virtual void setIsFrontPreViewMirroredOn(bool on) = 0;
    virtual void setIsFrontCodeMirroredOn(bool on) = 0;
    virtual void setIsSupportedAutoFocus(bool on) = 0;
    virtual void setIsSupportedManualFocus(bool on) = 0;
    virtual void setIsSupportedManualFocusFrame(bool on) = 0;
    virtual void setIsSupportedWaterMask(bool on) = 0;
    virtual void setScaleMode(int64_t mode) = 0;
    virtual void setIsCaptureScreen(bool on) = 0;
    virtual void setVideoInputType(int64_t type) = 0;
    virtual void setRenderFillMode(int64_t mode) = 0;
    virtual void setRenderType(int64_t type) = 0;
};
