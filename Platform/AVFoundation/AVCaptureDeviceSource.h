#pragma once
// Where a camera's pictures come from, and the capture error codes. Free of the platform's media
// type names, so that libavdevice's headers can sit beside it.

#include <string>
#include <vector>

inline constexpr const char* AVFoundationErrorDomain = "AVFoundationErrorDomain";
inline constexpr long AVErrorUnknown = -11800;
inline constexpr long AVErrorDeviceNotConnected = -11814;
inline constexpr long AVErrorMediaServicesWereReset = -11819;
inline constexpr long AVErrorApplicationIsNotAuthorizedToUseDevice = -11852;

// libavdevice's input format and its URL.
struct AVCaptureDeviceSource {
    std::string format;  // "v4l2" or "lavfi"
    std::string url;     // the device node for v4l2; empty for lavfi (the test source is built per format)
};

// The machine's V4L2 cameras (device nodes), as libavdevice lists them.
std::vector<std::string> AVCaptureListCameraNodes();
