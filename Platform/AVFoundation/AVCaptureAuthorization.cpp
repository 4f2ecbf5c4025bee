/*
 * Keeps a process-wide table from media type to recorded status behind one mutex. A type never
 * recorded reads as authorised, and a reset empties the table so every type reads as authorised
 * again.
 */
#include "Platform/AVFoundation/AVCaptureAuthorization.h"

#include <map>
#include <mutex>

namespace {

std::mutex& statusMutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<AVMediaType, AVAuthorizationStatus>& statuses() {
    static std::map<AVMediaType, AVAuthorizationStatus> map;
    return map;
}

} // namespace

AVAuthorizationStatus AVCaptureDeviceAuthorizationStatusForMediaType(const AVMediaType& mediaType) {
    std::lock_guard lock(statusMutex());
    const auto it = statuses().find(mediaType);
    return it == statuses().end() ? AVAuthorizationStatusAuthorized : it->second;
}

void AVCaptureDeviceSetAuthorizationStatusForMediaType(const AVMediaType& mediaType, AVAuthorizationStatus status) {
    std::lock_guard lock(statusMutex());
    statuses()[mediaType] = status;
}

void AVCaptureDeviceResetAuthorizationStatuses() {
    std::lock_guard lock(statusMutex());
    statuses().clear();
}
