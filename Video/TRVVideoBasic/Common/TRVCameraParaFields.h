#pragma once
// The camera settings that both parameter contexts carry, the video module's and the camera
// input's (which is made from it). Each field is atomic and read
// whole from any thread. The contexts keep their own setters: which change reaches their
// delegate, and when, differs between them.

#include <atomic>
#include <cstdint>

#include "Video/TRVVideoBasic/Common/TRVWeakDelegate.h"

class TRVCameraParaFields {
public:
    uint32_t videoFps() const { return videoFps_.load(); }
    int64_t videoCaptureMode() const { return videoCaptureMode_.load(); }
    int64_t videoStreamingQuality() const { return videoStreamingQuality_.load(); }
    int64_t videoCameraPosition() const { return videoCameraPosition_.load(); }
    int64_t videoCameraOrientation() const { return videoCameraOrientation_.load(); }
    int64_t videoOutputMode() const { return videoOutputMode_.load(); }
    bool isFlashOn() const { return isFlashOn_.load(); }
    bool isZoomGestureOn() const { return isZoomGestureOn_.load(); }
    double zoomScale() const { return zoomScale_.load(); }
    bool isFrontPreViewMirroredOn() const { return isFrontPreViewMirroredOn_.load(); }
    bool isFrontCodeMirroredOn() const { return isFrontCodeMirroredOn_.load(); }
    bool isSupportedAutoFocus() const { return isSupportedAutoFocus_.load(); }
    bool isSupportedManualFocus() const { return isSupportedManualFocus_.load(); }
    bool isSupportedManualFocusFrame() const { return isSupportedManualFocusFrame_.load(); }
    bool isCaptureScreen() const { return isCaptureScreen_.load(); }

protected:
    // Plain construction leaves every field zero.
    TRVCameraParaFields() = default;
    ~TRVCameraParaFields() = default;
    TRVCameraParaFields(const TRVCameraParaFields&) = delete;
    TRVCameraParaFields& operator=(const TRVCameraParaFields&) = delete;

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
    std::atomic<bool> isCaptureScreen_{false};
};
