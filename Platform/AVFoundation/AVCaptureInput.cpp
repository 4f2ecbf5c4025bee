/*
 * Creates a device input for a camera after checking that the device exists and that video capture
 * is neither denied nor restricted, reporting each refusal as an error in the capture domain.
 */
#include "Platform/AVFoundation/AVCaptureInput.h"

std::shared_ptr<AVCaptureDeviceInput> AVCaptureDeviceInput::deviceInputWithDevice(const AVCaptureDevicePtr& device,
                                                                                  NSErrorPtr* error) {
    if (!device) {
        if (error) *error = NSError::make(AVFoundationErrorDomain, AVErrorDeviceNotConnected, "Cannot Open");
        return nullptr;
    }
    // Only Denied and Restricted refuse; any other status, such as not yet determined, goes ahead.
    const auto status = AVCaptureDeviceAuthorizationStatusForMediaType(AVMediaTypeVideo);
    if (status == AVAuthorizationStatusDenied || status == AVAuthorizationStatusRestricted) {
        if (error)
            *error = NSError::make(AVFoundationErrorDomain, AVErrorApplicationIsNotAuthorizedToUseDevice,
                                   "Cannot use " + device->localizedName());
        return nullptr;
    }
    return std::make_shared<AVCaptureDeviceInput>(Passkey{}, device);
}
