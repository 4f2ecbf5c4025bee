/*
 * Holds a capture device and its session input as shared pointers that any thread may read or
 * replace. Each accessor copies or swaps one pointer under the same mutex. Reading the device and
 * then the input takes two separate locks, so a pair read while setters run can mix an old device
 * with a new input.
 */
#pragma once
// A capture device and its session input, held together.

#include <memory>

#include "Platform/AVFoundation/AVCaptureInput.h"

class TRVVideoDevice {
public:
    TRVVideoDevice() = default;
    TRVVideoDevice(AVCaptureDevicePtr device, AVCaptureDeviceInputPtr input)
        : device_(std::move(device)), input_(std::move(input)) {}

    AVCaptureDevicePtr device() const {
        std::lock_guard lock(mutex_);
        return device_;
    }
    void setDevice(AVCaptureDevicePtr device) {
        std::lock_guard lock(mutex_);
        device_ = std::move(device);
    }
    AVCaptureDeviceInputPtr input() const {
        std::lock_guard lock(mutex_);
        return input_;
    }
    void setInput(AVCaptureDeviceInputPtr input) {
        std::lock_guard lock(mutex_);
        input_ = std::move(input);
    }

private:
    mutable std::mutex mutex_;
    AVCaptureDevicePtr device_;
    AVCaptureDeviceInputPtr input_;
};
