#pragma once
// The device as settings: model, system name and version, and orientation. The system version
// decides the GPU road of the video processing (below 12.0 OpenGL ES, the default here, from
// 12.0 Metal); tests and hosts set it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

enum UIDeviceOrientation : int64_t {
    UIDeviceOrientationUnknown = 0,
    UIDeviceOrientationPortrait = 1,
    UIDeviceOrientationPortraitUpsideDown = 2,
    UIDeviceOrientationLandscapeLeft = 3,
    UIDeviceOrientationLandscapeRight = 4,
    UIDeviceOrientationFaceUp = 5,
    UIDeviceOrientationFaceDown = 6,
};

inline constexpr const char* UIDeviceOrientationDidChangeNotification = "UIDeviceOrientationDidChangeNotification";

// System version the device reports unless set otherwise.
inline constexpr const char* kUIDeviceDefaultSystemVersion = "11.4";

class UIDevice {
public:
    static std::shared_ptr<UIDevice> currentDevice();

    std::string model() const;
    void setModel(std::string model);
    std::string systemName() const;
    std::string systemVersion() const;
    void setSystemVersion(std::string version);

    UIDeviceOrientation orientation() const;
    // A changed orientation posts UIDeviceOrientationDidChangeNotification (object: the device)
    // on the main queue, after it was stored; waits for the delivery unless already there.
    void setOrientation(UIDeviceOrientation orientation);

    UIDevice() = default;
    UIDevice(const UIDevice&) = delete;
    UIDevice& operator=(const UIDevice&) = delete;

private:
    mutable std::mutex mutex_;
    std::string model_ = "iPhone";
    std::string systemVersion_ = kUIDeviceDefaultSystemVersion;
    UIDeviceOrientation orientation_ = UIDeviceOrientationPortrait;
};
