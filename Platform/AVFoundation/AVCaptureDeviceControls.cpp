/*
 * Drives one V4L2 camera node by ioctl. The node opens on first use and stays open until
 * destruction. query asks the driver for a control's range and caches the answer, even when there
 * is none. set writes one control value. Both hold the object's mutex around the descriptor and
 * the cache.
 */
#include "Platform/AVFoundation/AVCaptureDeviceControls.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Repeats the ioctl while a signal interrupts it (EINTR); any other failure returns -1 with errno
// set.
int retryIoctl(int fd, unsigned long request, void* argument) {
    int status;
    do {
        status = ioctl(fd, request, argument);
    } while (status < 0 && errno == EINTR);
    return status;
}

} // namespace

AVCaptureV4L2Controls::~AVCaptureV4L2Controls() {
    if (fd_ >= 0) close(fd_);
}

// opened_ is set even when open fails, so a missing node gives -1 on every later call without
// another attempt.
int AVCaptureV4L2Controls::descriptorLocked() {
    if (!opened_) {
        opened_ = true;
        fd_ = open(node_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    return fd_;
}

std::optional<AVCaptureControlRange> AVCaptureV4L2Controls::query(uint32_t id) {
    std::lock_guard lock(mutex_);
    if (const auto known = ranges_.find(id); known != ranges_.end()) return known->second;
    std::optional<AVCaptureControlRange> range;
    const int fd = descriptorLocked();
    v4l2_queryctrl control{};
    control.id = id;
    if (fd >= 0 && retryIoctl(fd, VIDIOC_QUERYCTRL, &control) == 0 && !(control.flags & V4L2_CTRL_FLAG_DISABLED) &&
        !(control.flags & V4L2_CTRL_FLAG_READ_ONLY))
        range = AVCaptureControlRange{control.minimum, control.maximum, control.step > 0 ? control.step : 1,
                                      control.default_value};
    // Caches a miss as nullopt too, so the driver is asked about an absent, disabled or read-only
    // control only once.
    ranges_[id] = range;
    return range;
}

bool AVCaptureV4L2Controls::set(uint32_t id, int32_t value) {
    std::lock_guard lock(mutex_);
    const int fd = descriptorLocked();
    v4l2_control control{};
    control.id = id;
    control.value = value;
    return fd >= 0 && retryIoctl(fd, VIDIOC_S_CTRL, &control) == 0;
}
