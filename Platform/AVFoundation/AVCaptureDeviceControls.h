#pragma once
// A camera's own controls, where it has them. A V4L2 device answers VIDIOC_QUERYCTRL for the
// controls it offers and takes values with VIDIOC_S_CTRL on a descriptor of its own: V4L2 lets a
// second open of the node change controls while the capture reads pictures from the first.
// Internal to the capture stand-in; all members may be called from any thread.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

struct AVCaptureControlRange {
    int32_t minimum = 0;
    int32_t maximum = 0;
    int32_t step = 1;
    int32_t defaultValue = 0;
};

class AVCaptureDeviceControls {
public:
    virtual ~AVCaptureDeviceControls() = default;
    // The control's range; none when the camera does not offer it (or has it disabled).
    virtual std::optional<AVCaptureControlRange> query(uint32_t id) = 0;
    // False when the camera refuses the value.
    virtual bool set(uint32_t id, int32_t value) = 0;
};

// The controls of a V4L2 device node: opened at the first use and kept open; each control is
// queried once.
class AVCaptureV4L2Controls final : public AVCaptureDeviceControls {
public:
    explicit AVCaptureV4L2Controls(std::string node) : node_(std::move(node)) {}
    ~AVCaptureV4L2Controls() override;
    AVCaptureV4L2Controls(const AVCaptureV4L2Controls&) = delete;
    AVCaptureV4L2Controls& operator=(const AVCaptureV4L2Controls&) = delete;

    std::optional<AVCaptureControlRange> query(uint32_t id) override;
    bool set(uint32_t id, int32_t value) override;

private:
    // The open descriptor; -1 when the node cannot be opened.
    int descriptorLocked();

    const std::string node_;
    std::mutex mutex_;  // guards the fields below
    int fd_ = -1;
    bool opened_ = false;
    std::map<uint32_t, std::optional<AVCaptureControlRange>> ranges_;
};
