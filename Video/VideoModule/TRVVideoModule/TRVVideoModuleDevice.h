#pragma once
// A capture device and its session input, held together at the module's level.

#include "Platform/AVFoundation/AVCaptureInput.h"

struct TRVVideoModuleDevice {
    AVCaptureDevicePtr device;
    AVCaptureDeviceInputPtr input;
};
