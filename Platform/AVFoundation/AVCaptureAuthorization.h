#pragma once
// Camera and microphone authorisation. This platform asks no one: a medium counts as authorised
// unless the application (or a test) records another status for it.

#include <cstdint>
#include <string>

#include "Platform/AVFoundation/AVFoundationErrors.h"

enum AVAuthorizationStatus : int64_t {
    AVAuthorizationStatusNotDetermined = 0,
    AVAuthorizationStatusRestricted = 1,
    AVAuthorizationStatusDenied = 2,
    AVAuthorizationStatusAuthorized = 3,
};

using AVMediaType = std::string;

// The status recorded for the medium; AVAuthorizationStatusAuthorized when none was recorded.
AVAuthorizationStatus AVCaptureDeviceAuthorizationStatusForMediaType(const AVMediaType& mediaType);
// Records the status of a medium (what the user answered).
void AVCaptureDeviceSetAuthorizationStatusForMediaType(const AVMediaType& mediaType, AVAuthorizationStatus status);
// Forgets every recorded status.
void AVCaptureDeviceResetAuthorizationStatuses();
