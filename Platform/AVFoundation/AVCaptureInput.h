#pragma once
// A session input over a capture device. Creation fails when the application may not use the
// camera (authorisation) or when there is no device.

#include <memory>

#include "Platform/AVFoundation/AVCaptureDevice.h"

class AVCaptureDeviceInput {
    struct Passkey {};

public:
    // Null with *error set when the input cannot be made.
    static std::shared_ptr<AVCaptureDeviceInput> deviceInputWithDevice(const AVCaptureDevicePtr& device,
                                                                       NSErrorPtr* error);
    AVCaptureDeviceInput(Passkey, AVCaptureDevicePtr device) : device_(std::move(device)) {}
    AVCaptureDeviceInput(const AVCaptureDeviceInput&) = delete;
    AVCaptureDeviceInput& operator=(const AVCaptureDeviceInput&) = delete;

    const AVCaptureDevicePtr& device() const { return device_; }

private:
    const AVCaptureDevicePtr device_;
};
using AVCaptureDeviceInputPtr = std::shared_ptr<AVCaptureDeviceInput>;
