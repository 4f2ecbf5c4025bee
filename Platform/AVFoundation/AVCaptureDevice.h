#pragma once
// Capture devices: one per camera, with its formats (size, frame-rate ranges, zoom, exposure and
// ISO limits), the active format and frame duration, and the controls (zoom, focus, exposure,
// white balance, flash and torch) with their supported flags.
//
// Frames come from libavdevice: the machine's V4L2 cameras (positions as devicesForCameras says),
// else a simulated back and front camera on lavfi's moving test source at the active format's
// size and rate.
// Every device offers the same list of formats; the capture path scales what the camera gives
// to the active format. A V4L2 camera's own controls are set where it offers them (the mapping
// is in AVCaptureDevice.cpp); a control that the camera lacks is kept on the device object, and
// zoom is then applied as a centred crop of each delivered picture.
//
// Changing a control needs the configuration lock (lockForConfiguration); a change without it is
// refused (the setter answers false and the value stays). A test can make the lock fail.
// All members may be called from any thread.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Platform/AVFoundation/AVCaptureDeviceControls.h"
#include "Platform/AVFoundation/AVCaptureTypes.h"
#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/CoreMedia/CMTime.h"
#include "Platform/Foundation/NSError.h"

struct AVFrameRateRange {
    double minFrameRate = 0;
    double maxFrameRate = 0;
    CMTime minFrameDuration() const { return CMTimeMakeWithSeconds(1.0 / maxFrameRate, 1000000); }
    CMTime maxFrameDuration() const { return CMTimeMakeWithSeconds(1.0 / minFrameRate, 1000000); }
};

struct AVCaptureDeviceFormat {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<AVFrameRateRange> videoSupportedFrameRateRanges;
    double videoMaxZoomFactor = 1.0;
    CMTime minExposureDuration = CMTimeMake(1, 8000);
    CMTime maxExposureDuration = CMTimeMake(1, 3);
    float minISO = 25;
    float maxISO = 1600;
    bool operator==(const AVCaptureDeviceFormat& o) const {
        return width == o.width && height == o.height && videoMaxZoomFactor == o.videoMaxZoomFactor;
    }
};

struct AVCaptureWhiteBalanceGains {
    float redGain = 1;
    float greenGain = 1;
    float blueGain = 1;
};

// Special values of the custom exposure: keep the current ISO or duration.
inline constexpr float AVCaptureISOCurrent = 0;
inline const CMTime AVCaptureExposureDurationCurrent = CMTimeMake(0, 1);

// What a device offers besides its formats. The defaults describe the simulated camera.
struct AVCaptureDeviceCapabilities {
    std::set<int64_t> focusModes{AVCaptureFocusModeLocked, AVCaptureFocusModeAutoFocus,
                                 AVCaptureFocusModeContinuousAutoFocus};
    std::set<int64_t> exposureModes{AVCaptureExposureModeLocked, AVCaptureExposureModeAutoExpose,
                                    AVCaptureExposureModeContinuousAutoExposure, AVCaptureExposureModeCustom};
    std::set<int64_t> whiteBalanceModes{AVCaptureWhiteBalanceModeLocked, AVCaptureWhiteBalanceModeAutoWhiteBalance,
                                        AVCaptureWhiteBalanceModeContinuousAutoWhiteBalance};
    bool focusPointOfInterest = true;
    bool exposurePointOfInterest = true;
    bool hasFlash = true;
    bool hasTorch = true;
    std::set<int64_t> flashModes{AVCaptureFlashModeOff, AVCaptureFlashModeOn, AVCaptureFlashModeAuto};
    std::set<int64_t> torchModes{AVCaptureTorchModeOff, AVCaptureTorchModeOn, AVCaptureTorchModeAuto};
    float maxWhiteBalanceGain = 4.0f;
    float minExposureTargetBias = -8.0f;
    float maxExposureTargetBias = 8.0f;
    std::vector<AVCaptureDeviceFormat> formats;
};

// Which V4L2 camera answers for which position when the machine has two or more: each names a
// camera by its device node ("/dev/video2") or its name as the driver gives it. Read from the
// environment variables TRV_FRONT_CAMERA and TRV_BACK_CAMERA; empty: the default rule.
struct AVCaptureCameraChoice {
    std::string front;
    std::string back;
    static AVCaptureCameraChoice fromEnvironment();
};

class AVCaptureDevice {
    struct Passkey {};

public:
    // The standard format list: the sizes of the session presets, each with the ranges [1, 30]
    // and, up to 1280x720, [1, 60].
    static std::vector<AVCaptureDeviceFormat> standardFormats();

    static std::shared_ptr<AVCaptureDevice> make(std::string uniqueID, std::string localizedName,
                                                 AVCaptureDevicePosition position, AVCaptureDeviceSource source,
                                                 AVCaptureDeviceCapabilities capabilities = {},
                                                 std::shared_ptr<AVCaptureDeviceControls> controls = nullptr);
    // The machine's cameras: devicesForCameras of its V4L2 cameras and the environment's choice.
    static std::vector<std::shared_ptr<AVCaptureDevice>> devices();
    // The devices of a camera list. None: a simulated back and front camera. One: the front
    // camera (a webcam faces its user). Two or more: the chosen front camera, else the first; the
    // chosen back camera, else the first other one; any further camera has no position. A choice
    // that names no camera of the list (or the front one, for the back) is passed over.
    static std::vector<std::shared_ptr<AVCaptureDevice>> devicesForCameras(const std::vector<AVCaptureCameraNode>& cameras,
                                                                           const AVCaptureCameraChoice& choice);
    static std::vector<std::shared_ptr<AVCaptureDevice>> devicesWithMediaType(const AVMediaType& mediaType);
    static std::shared_ptr<AVCaptureDevice> defaultDeviceWithMediaType(const AVMediaType& mediaType);
    // The first device of the position; every device here is a wide-angle camera.
    static std::shared_ptr<AVCaptureDevice> defaultDeviceWithDeviceType(const AVCaptureDeviceType& type,
                                                                        const AVMediaType& mediaType,
                                                                        AVCaptureDevicePosition position);
    // Replace the device list (tests, hosts); resetDevices goes back to the machine's.
    static void setDevices(std::vector<std::shared_ptr<AVCaptureDevice>> devices);
    static void resetDevices();

    AVCaptureDevice(Passkey, std::string uniqueID, std::string localizedName, AVCaptureDevicePosition position,
                    AVCaptureDeviceSource source, AVCaptureDeviceCapabilities capabilities,
                    std::shared_ptr<AVCaptureDeviceControls> controls);
    AVCaptureDevice(const AVCaptureDevice&) = delete;
    AVCaptureDevice& operator=(const AVCaptureDevice&) = delete;

    const std::string& uniqueID() const { return uniqueID_; }
    const std::string& localizedName() const { return localizedName_; }
    AVCaptureDevicePosition position() const { return position_; }
    const AVCaptureDeviceSource& source() const { return source_; }
    bool hasMediaType(const AVMediaType& mediaType) const { return mediaType == AVMediaTypeVideo; }

    // ---- configuration lock ----
    bool lockForConfiguration(NSErrorPtr* error);
    void unlockForConfiguration();
    // Every later lock fails with this error (none: locks succeed again).
    void setLockFailure(NSErrorPtr error);
    // Locks obtained so far (tests read it to see whether a control touched the camera).
    int64_t lockCount() const { return lockCount_.load(); }

    // ---- formats and frame rate ----
    const std::vector<AVCaptureDeviceFormat>& formats() const { return capabilities_.formats; }
    AVCaptureDeviceFormat activeFormat() const;
    bool setActiveFormat(const AVCaptureDeviceFormat& format);
    CMTime activeVideoMinFrameDuration() const;
    CMTime activeVideoMaxFrameDuration() const;
    bool setActiveVideoMinFrameDuration(CMTime duration);
    bool setActiveVideoMaxFrameDuration(CMTime duration);
    // Frames per second the camera delivers now (from the minimum frame duration).
    double activeFrameRate() const;
    // The session chooses the format for its preset (at the commit of a configuration); the
    // active frame duration returns to the format's default (30 fps or its highest rate below)
    // unless a rate the format takes was set since the preset changed or the camera was added
    // (formatResetDue), as a rate set inside the configuration block outlives its commit. Needs no
    // lock.
    void selectFormatForSession(const AVCaptureDeviceFormat& format);
    // The session's preset changed or the camera joined a session: the next format the session
    // selects starts from the default rate, unless a rate is set before that.
    void formatResetDue();

    // ---- zoom ----
    double videoZoomFactor() const;
    bool setVideoZoomFactor(double factor);
    // The ramp ends at once here.
    bool rampToVideoZoomFactor(double factor, float rate);
    // The zoom the capture applies as a crop: 1 while the camera zooms by itself.
    double digitalZoomFactor() const;

    // ---- focus ----
    bool isFocusModeSupported(int64_t mode) const { return capabilities_.focusModes.count(mode) != 0; }
    bool isFocusPointOfInterestSupported() const { return capabilities_.focusPointOfInterest; }
    int64_t focusMode() const;
    bool setFocusMode(int64_t mode);
    CGPoint focusPointOfInterest() const;
    bool setFocusPointOfInterest(CGPoint point);
    float lensPosition() const;
    bool setFocusModeLockedWithLensPosition(float lensPosition);

    // ---- exposure ----
    bool isExposureModeSupported(int64_t mode) const { return capabilities_.exposureModes.count(mode) != 0; }
    bool isExposurePointOfInterestSupported() const { return capabilities_.exposurePointOfInterest; }
    int64_t exposureMode() const;
    bool setExposureMode(int64_t mode);
    CGPoint exposurePointOfInterest() const;
    bool setExposurePointOfInterest(CGPoint point);
    CMTime exposureDuration() const;
    float ISO() const;
    // AVCaptureExposureDurationCurrent / AVCaptureISOCurrent keep that value.
    bool setExposureModeCustomWithDuration(CMTime duration, float iso);
    float minExposureTargetBias() const { return capabilities_.minExposureTargetBias; }
    float maxExposureTargetBias() const { return capabilities_.maxExposureTargetBias; }
    float exposureTargetBias() const;
    bool setExposureTargetBias(float bias);

    // ---- white balance ----
    bool isWhiteBalanceModeSupported(int64_t mode) const { return capabilities_.whiteBalanceModes.count(mode) != 0; }
    int64_t whiteBalanceMode() const;
    bool setWhiteBalanceMode(int64_t mode);
    float maxWhiteBalanceGain() const { return capabilities_.maxWhiteBalanceGain; }
    AVCaptureWhiteBalanceGains deviceWhiteBalanceGains() const;
    // Gains outside [1, maxWhiteBalanceGain] are refused.
    bool setWhiteBalanceModeLockedWithDeviceWhiteBalanceGains(AVCaptureWhiteBalanceGains gains);

    // ---- flash and torch ----
    bool hasFlash() const { return capabilities_.hasFlash; }
    bool isFlashAvailable() const { return capabilities_.hasFlash; }
    bool isFlashModeSupported(int64_t mode) const { return hasFlash() && capabilities_.flashModes.count(mode) != 0; }
    int64_t flashMode() const;
    bool setFlashMode(int64_t mode);
    bool hasTorch() const { return capabilities_.hasTorch; }
    bool isTorchAvailable() const { return capabilities_.hasTorch; }
    bool isTorchModeSupported(int64_t mode) const { return hasTorch() && capabilities_.torchModes.count(mode) != 0; }
    int64_t torchMode() const;
    bool setTorchMode(int64_t mode);

private:
    // True when the calling code holds the configuration lock.
    bool locked() const { return lockDepth_ > 0; }
    enum class Control { Simulated, Applied, Refused };
    // Sets the camera's control `id` to `value` of its range (clamped to it) when the camera
    // offers the control; Simulated when it does not.
    Control applyLocked(uint32_t id, const std::function<double(const AVCaptureControlRange&)>& value);
    // The camera's automatic focus, exposure or white balance for a mode (also to put back the
    // mode in force when a later control of a change is refused).
    Control applyFocusModeLocked(int64_t mode);
    Control applyExposureModeLocked(int64_t mode);
    Control applyWhiteBalanceModeLocked(int64_t mode);

    const std::string uniqueID_;
    const std::string localizedName_;
    const AVCaptureDevicePosition position_;
    const AVCaptureDeviceSource source_;
    const AVCaptureDeviceCapabilities capabilities_;
    const std::shared_ptr<AVCaptureDeviceControls> controls_;
    std::atomic<int64_t> lockCount_{0};

    mutable std::mutex mutex_;  // guards everything below
    NSErrorPtr lockFailure_;
    int lockDepth_ = 0;
    AVCaptureDeviceFormat activeFormat_;
    CMTime minFrameDuration_ = CMTimeMake(1, 30);
    CMTime maxFrameDuration_ = CMTimeMake(1, 30);
    bool rateChosen_ = false;  // a frame duration was set since the last formatResetDue
    double zoomFactor_ = 1.0;
    bool opticalZoom_ = false;  // the camera applied zoomFactor_ itself
    int64_t focusMode_ = AVCaptureFocusModeContinuousAutoFocus;
    CGPoint focusPoint_{0.5, 0.5};
    float lensPosition_ = 0.5f;
    int64_t exposureMode_ = AVCaptureExposureModeContinuousAutoExposure;
    CGPoint exposurePoint_{0.5, 0.5};
    CMTime exposureDuration_ = CMTimeMake(1, 60);
    float iso_ = 100;
    float exposureBias_ = 0;
    int64_t whiteBalanceMode_ = AVCaptureWhiteBalanceModeContinuousAutoWhiteBalance;
    AVCaptureWhiteBalanceGains gains_;
    int64_t flashMode_ = AVCaptureFlashModeOff;
    int64_t torchMode_ = AVCaptureTorchModeOff;
};
using AVCaptureDevicePtr = std::shared_ptr<AVCaptureDevice>;
