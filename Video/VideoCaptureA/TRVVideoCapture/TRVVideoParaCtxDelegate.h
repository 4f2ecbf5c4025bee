#pragma once
// Receiver of the changes made through a TRVVideoParaCtx: the camera input, which reconfigures
// the running camera at once.

#include <cstdint>

#include "Platform/CoreGraphics/CGGeometry.h"

class TRVVideoParaCtxDelegate {
public:
    virtual ~TRVVideoParaCtxDelegate() = default;

    virtual void changeFlash(bool on) = 0;
    virtual void changeCaptureVideoQuality(int64_t quality) = 0;
    virtual void changeFrameRate(uint32_t fps) = 0;
    virtual void changeCameraOrientation(int64_t orientation) = 0;
    virtual void switchCamera(int64_t position) = 0;
    virtual void switchCaptureMode(int64_t outputMode) = 0;
    virtual void changeFrontPreViewMirrored() = 0;
    virtual void videoCaptureConnection() = 0;
    virtual void setIsCaptureScreen(bool on) = 0;
    virtual void onCropRectUpdated(CGRect rect) = 0;
};
