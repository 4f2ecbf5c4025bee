#pragma once
// Where a camera's pictures come from. Free of the platform's AVMediaType name, so that
// libavdevice's headers can sit beside it.

#include <string>
#include <vector>

#include "Platform/AVFoundation/AVFoundationErrors.h"


// libavdevice's input format and its URL.
struct AVCaptureDeviceSource {
    std::string format;  // "v4l2" or "lavfi"
    // The device node for v4l2. For lavfi the source filter ("testsrc2" when empty, "smptebars"
    // for a still picture), given the active format's size and rate; it may be followed by a
    // chain of filters after a comma ("color=c=black,drawbox=...").
    std::string url;
};

// One V4L2 camera of the machine: its device node and the name its driver gives.
struct AVCaptureCameraNode {
    std::string node;
    std::string name;
};

// The machine's V4L2 cameras, as libavdevice lists them.
std::vector<AVCaptureCameraNode> AVCaptureListCameraNodes();
