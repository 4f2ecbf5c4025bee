/*
 * Defines the capture constants shared by the session, output and device code. Positions,
 * orientations, control modes and interruption reasons are int64_t enums. Presets, device types,
 * layer gravities, notification names and user-information keys are strings. The session and
 * connection code compares presets and media types by string value, and it stores orientations and
 * reasons as plain int64_t.
 */
#pragma once
// Values of the capture stand-in: positions, orientations, control modes, session presets,
// notification names and their user-information keys.

#include <cstdint>
#include <string>

#include "Platform/AVFoundation/AVCaptureAuthorization.h"
#include "Platform/AVFoundation/AVCaptureDeviceSource.h"
#include "Platform/CoreFoundation/Immortal.h"

// Only AVMediaTypeVideo matches in connectionWithMediaType, so asking a data output for this type
// gives a null connection.
inline const AVMediaType AVMediaTypeMuxed = "muxx";

enum AVCaptureDevicePosition : int64_t {
    AVCaptureDevicePositionUnspecified = 0,
    AVCaptureDevicePositionBack = 1,
    AVCaptureDevicePositionFront = 2,
};

// AVCaptureConnection keeps these in an atomic int64_t starting at LandscapeRight; rotationDegrees
// maps Portrait to 90, LandscapeLeft to 180, PortraitUpsideDown to 270 and LandscapeRight to 0.
enum AVCaptureVideoOrientation : int64_t {
    AVCaptureVideoOrientationPortrait = 1,
    AVCaptureVideoOrientationPortraitUpsideDown = 2,
    AVCaptureVideoOrientationLandscapeRight = 3,
    AVCaptureVideoOrientationLandscapeLeft = 4,
};

enum AVCaptureFocusMode : int64_t {
    AVCaptureFocusModeLocked = 0,
    AVCaptureFocusModeAutoFocus = 1,
    AVCaptureFocusModeContinuousAutoFocus = 2,
};

enum AVCaptureExposureMode : int64_t {
    AVCaptureExposureModeLocked = 0,
    AVCaptureExposureModeAutoExpose = 1,
    AVCaptureExposureModeContinuousAutoExposure = 2,
    AVCaptureExposureModeCustom = 3,
};

enum AVCaptureWhiteBalanceMode : int64_t {
    AVCaptureWhiteBalanceModeLocked = 0,
    AVCaptureWhiteBalanceModeAutoWhiteBalance = 1,
    AVCaptureWhiteBalanceModeContinuousAutoWhiteBalance = 2,
};

enum AVCaptureFlashMode : int64_t { AVCaptureFlashModeOff = 0, AVCaptureFlashModeOn = 1, AVCaptureFlashModeAuto = 2 };
enum AVCaptureTorchMode : int64_t { AVCaptureTorchModeOff = 0, AVCaptureTorchModeOn = 1, AVCaptureTorchModeAuto = 2 };

// interrupt takes the reason as a plain int64_t and posts it under
// AVCaptureSessionInterruptionReasonKey, so any of these values, or another number, reaches
// observers unchanged.
enum AVCaptureSessionInterruptionReason : int64_t {
    AVCaptureSessionInterruptionReasonVideoDeviceNotAvailableInBackground = 1,
    AVCaptureSessionInterruptionReasonAudioDeviceInUseByAnotherClient = 2,
    AVCaptureSessionInterruptionReasonVideoDeviceInUseByAnotherClient = 3,
    AVCaptureSessionInterruptionReasonVideoDeviceNotAvailableWithMultipleForegroundApps = 4,
};

using AVCaptureSessionPreset = std::string;
// Session queues still compare presets while the process exits, so the texts are never destroyed.
namespace avcapture_presets {
// Each preset's text equals its own name, and presets are compared as strings by value, so a copy
// of the text selects the same preset as the named constant.
inline const Immortal<AVCaptureSessionPreset> AVCaptureSessionPresetLow{"AVCaptureSessionPresetLow"};
inline const Immortal<AVCaptureSessionPreset> AVCaptureSessionPresetMedium{"AVCaptureSessionPresetMedium"};
inline const Immortal<AVCaptureSessionPreset> AVCaptureSessionPresetHigh{"AVCaptureSessionPresetHigh"};
inline const Immortal<AVCaptureSessionPreset> AVCaptureSessionPreset352x288{"AVCaptureSessionPreset352x288"};
inline const Immortal<AVCaptureSessionPreset> AVCaptureSessionPreset640x480{"AVCaptureSessionPreset640x480"};
inline const Immortal<AVCaptureSessionPreset> AVCaptureSessionPresetiFrame960x540{"AVCaptureSessionPresetiFrame960x540"};
inline const Immortal<AVCaptureSessionPreset> AVCaptureSessionPresetiFrame1280x720{"AVCaptureSessionPresetiFrame1280x720"};
inline const Immortal<AVCaptureSessionPreset> AVCaptureSessionPreset1280x720{"AVCaptureSessionPreset1280x720"};
inline const Immortal<AVCaptureSessionPreset> AVCaptureSessionPreset1920x1080{"AVCaptureSessionPreset1920x1080"};
}  // namespace avcapture_presets
// Code uses these references as plain std::string values; the session's preset size table keeps
// their addresses, which stay valid for the whole process.
inline const AVCaptureSessionPreset& AVCaptureSessionPresetLow = *avcapture_presets::AVCaptureSessionPresetLow;
inline const AVCaptureSessionPreset& AVCaptureSessionPresetMedium = *avcapture_presets::AVCaptureSessionPresetMedium;
inline const AVCaptureSessionPreset& AVCaptureSessionPresetHigh = *avcapture_presets::AVCaptureSessionPresetHigh;
inline const AVCaptureSessionPreset& AVCaptureSessionPreset352x288 = *avcapture_presets::AVCaptureSessionPreset352x288;
inline const AVCaptureSessionPreset& AVCaptureSessionPreset640x480 = *avcapture_presets::AVCaptureSessionPreset640x480;
inline const AVCaptureSessionPreset& AVCaptureSessionPresetiFrame960x540 = *avcapture_presets::AVCaptureSessionPresetiFrame960x540;
inline const AVCaptureSessionPreset& AVCaptureSessionPresetiFrame1280x720 = *avcapture_presets::AVCaptureSessionPresetiFrame1280x720;
inline const AVCaptureSessionPreset& AVCaptureSessionPreset1280x720 = *avcapture_presets::AVCaptureSessionPreset1280x720;
inline const AVCaptureSessionPreset& AVCaptureSessionPreset1920x1080 = *avcapture_presets::AVCaptureSessionPreset1920x1080;

using AVCaptureDeviceType = std::string;
// Device types and gravities are plain strings equal to their names and are compared by value.
inline const AVCaptureDeviceType AVCaptureDeviceTypeBuiltInWideAngleCamera = "AVCaptureDeviceTypeBuiltInWideAngleCamera";
inline const AVCaptureDeviceType AVCaptureDeviceTypeBuiltInDuoCamera = "AVCaptureDeviceTypeBuiltInDuoCamera";
inline const AVCaptureDeviceType AVCaptureDeviceTypeBuiltInTelephotoCamera = "AVCaptureDeviceTypeBuiltInTelephotoCamera";

using AVLayerVideoGravity = std::string;
inline const AVLayerVideoGravity AVLayerVideoGravityResize = "AVLayerVideoGravityResize";
inline const AVLayerVideoGravity AVLayerVideoGravityResizeAspect = "AVLayerVideoGravityResizeAspect";
inline const AVLayerVideoGravity AVLayerVideoGravityResizeAspectFill = "AVLayerVideoGravityResizeAspectFill";

// Posted by a session (object: the session).
inline constexpr const char* AVCaptureSessionRuntimeErrorNotification = "AVCaptureSessionRuntimeErrorNotification";
// The session posts these names through the default notification center; the start, stop and
// interruption-ended notifications carry empty user information.
inline constexpr const char* AVCaptureSessionDidStartRunningNotification = "AVCaptureSessionDidStartRunningNotification";
inline constexpr const char* AVCaptureSessionDidStopRunningNotification = "AVCaptureSessionDidStopRunningNotification";
inline constexpr const char* AVCaptureSessionWasInterruptedNotification = "AVCaptureSessionWasInterruptedNotification";
inline constexpr const char* AVCaptureSessionInterruptionEndedNotification =
    "AVCaptureSessionInterruptionEndedNotification";
// User information: the error (NSError) of a runtime error, the reason (int64_t) of an interruption.
inline constexpr const char* AVCaptureSessionErrorKey = "AVCaptureSessionErrorKey";
// Each of the runtime-error and interruption postings carries only this one entry.
inline constexpr const char* AVCaptureSessionInterruptionReasonKey = "AVCaptureSessionInterruptionReasonKey";

