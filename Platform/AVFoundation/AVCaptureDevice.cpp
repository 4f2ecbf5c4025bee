#include "Platform/AVFoundation/AVCaptureDevice.h"

#include <algorithm>
#include <cmath>


namespace {

constexpr double kMaxZoom = 16.0;

// The machine's V4L2 cameras, as libavdevice lists them: the first is the back camera, a second
// the front one. None: a simulated back and front camera on lavfi's test source.
std::vector<AVCaptureDevicePtr> discoverDevices() {
    std::vector<std::string> nodes = AVCaptureListCameraNodes();
    if (nodes.size() > 2) nodes.resize(2);
    std::vector<AVCaptureDevicePtr> devices;
    if (nodes.empty()) {
        devices.push_back(AVCaptureDevice::make("com.zembrix.simulated.back", "Simulated Back Camera",
                                                AVCaptureDevicePositionBack, {"lavfi", ""}));
        devices.push_back(AVCaptureDevice::make("com.zembrix.simulated.front", "Simulated Front Camera",
                                                AVCaptureDevicePositionFront, {"lavfi", ""}));
        return devices;
    }
    for (size_t i = 0; i < nodes.size(); ++i) {
        const auto position = i == 0 ? AVCaptureDevicePositionBack : AVCaptureDevicePositionFront;
        devices.push_back(AVCaptureDevice::make(nodes[i], nodes[i], position, {"v4l2", nodes[i]}));
    }
    return devices;
}

struct DeviceList {
    std::mutex mutex;
    bool set = false;
    std::vector<AVCaptureDevicePtr> devices;
};

DeviceList& deviceList() {
    static DeviceList list;
    return list;
}

// 30 fps, or the format's highest rate below it.
double defaultRate(const AVCaptureDeviceFormat& format) {
    double best = 0;
    for (const auto& range : format.videoSupportedFrameRateRanges) best = std::max(best, std::min(30.0, range.maxFrameRate));
    return best > 0 ? best : 30.0;
}

} // namespace

std::vector<AVCaptureDeviceFormat> AVCaptureDevice::standardFormats() {
    static const int sizes[][2] = {{192, 144}, {352, 288}, {480, 360}, {640, 480}, {960, 540}, {1280, 720}, {1920, 1080}};
    std::vector<AVCaptureDeviceFormat> formats;
    for (const auto& size : sizes) {
        AVCaptureDeviceFormat format;
        format.width = size[0];
        format.height = size[1];
        format.videoSupportedFrameRateRanges.push_back({1, 30});
        if (size[1] <= 720) format.videoSupportedFrameRateRanges.push_back({1, 60});
        format.videoMaxZoomFactor = kMaxZoom;
        formats.push_back(format);
    }
    return formats;
}

AVCaptureDevicePtr AVCaptureDevice::make(std::string uniqueID, std::string localizedName, AVCaptureDevicePosition position,
                                         AVCaptureDeviceSource source, AVCaptureDeviceCapabilities capabilities) {
    if (capabilities.formats.empty()) capabilities.formats = standardFormats();
    return std::make_shared<AVCaptureDevice>(Passkey{}, std::move(uniqueID), std::move(localizedName), position,
                                             std::move(source), std::move(capabilities));
}

AVCaptureDevice::AVCaptureDevice(Passkey, std::string uniqueID, std::string localizedName,
                                 AVCaptureDevicePosition position, AVCaptureDeviceSource source,
                                 AVCaptureDeviceCapabilities capabilities)
    : uniqueID_(std::move(uniqueID)),
      localizedName_(std::move(localizedName)),
      position_(position),
      source_(std::move(source)),
      capabilities_(std::move(capabilities)) {
    selectFormatForSession(capabilities_.formats.front());
}

std::vector<AVCaptureDevicePtr> AVCaptureDevice::devices() {
    auto& list = deviceList();
    std::lock_guard lock(list.mutex);
    if (!list.set) {
        list.devices = discoverDevices();
        list.set = true;
    }
    return list.devices;
}

std::vector<AVCaptureDevicePtr> AVCaptureDevice::devicesWithMediaType(const AVMediaType& mediaType) {
    std::vector<AVCaptureDevicePtr> out;
    for (auto& device : devices())
        if (device->hasMediaType(mediaType)) out.push_back(device);
    return out;
}

AVCaptureDevicePtr AVCaptureDevice::defaultDeviceWithMediaType(const AVMediaType& mediaType) {
    auto all = devicesWithMediaType(mediaType);
    return all.empty() ? nullptr : all.front();
}

AVCaptureDevicePtr AVCaptureDevice::defaultDeviceWithDeviceType(const AVCaptureDeviceType& type,
                                                                const AVMediaType& mediaType,
                                                                AVCaptureDevicePosition position) {
    if (type != AVCaptureDeviceTypeBuiltInWideAngleCamera) return nullptr;
    for (auto& device : devicesWithMediaType(mediaType))
        if (position == AVCaptureDevicePositionUnspecified || device->position() == position) return device;
    return nullptr;
}

void AVCaptureDevice::setDevices(std::vector<AVCaptureDevicePtr> devices) {
    auto& list = deviceList();
    std::lock_guard lock(list.mutex);
    list.devices = std::move(devices);
    list.set = true;
}

void AVCaptureDevice::resetDevices() {
    auto& list = deviceList();
    std::lock_guard lock(list.mutex);
    list.devices.clear();
    list.set = false;
}

// ---- lock ----

bool AVCaptureDevice::lockForConfiguration(NSErrorPtr* error) {
    std::lock_guard lock(mutex_);
    if (lockFailure_) {
        if (error) *error = lockFailure_;
        return false;
    }
    ++lockDepth_;
    lockCount_.fetch_add(1);
    return true;
}

void AVCaptureDevice::unlockForConfiguration() {
    std::lock_guard lock(mutex_);
    if (lockDepth_ > 0) --lockDepth_;
}

void AVCaptureDevice::setLockFailure(NSErrorPtr error) {
    std::lock_guard lock(mutex_);
    lockFailure_ = std::move(error);
}

// ---- formats ----

AVCaptureDeviceFormat AVCaptureDevice::activeFormat() const {
    std::lock_guard lock(mutex_);
    return activeFormat_;
}

bool AVCaptureDevice::setActiveFormat(const AVCaptureDeviceFormat& format) {
    std::lock_guard lock(mutex_);
    if (!locked() || std::find(formats().begin(), formats().end(), format) == formats().end()) return false;
    activeFormat_ = format;
    zoomFactor_ = std::min(zoomFactor_, format.videoMaxZoomFactor);
    return true;
}

void AVCaptureDevice::selectFormatForSession(const AVCaptureDeviceFormat& format) {
    std::lock_guard lock(mutex_);
    if (activeFormat_ == format) return;
    activeFormat_ = format;
    const double rate = defaultRate(format);
    minFrameDuration_ = maxFrameDuration_ = CMTimeMakeWithSeconds(1.0 / rate, 1000000);
    zoomFactor_ = std::min(zoomFactor_, format.videoMaxZoomFactor);
}

CMTime AVCaptureDevice::activeVideoMinFrameDuration() const {
    std::lock_guard lock(mutex_);
    return minFrameDuration_;
}

CMTime AVCaptureDevice::activeVideoMaxFrameDuration() const {
    std::lock_guard lock(mutex_);
    return maxFrameDuration_;
}

bool AVCaptureDevice::setActiveVideoMinFrameDuration(CMTime duration) {
    std::lock_guard lock(mutex_);
    if (!locked() || !CMTIME_IS_VALID(duration) || duration.value <= 0) return false;
    minFrameDuration_ = duration;
    return true;
}

bool AVCaptureDevice::setActiveVideoMaxFrameDuration(CMTime duration) {
    std::lock_guard lock(mutex_);
    if (!locked() || !CMTIME_IS_VALID(duration) || duration.value <= 0) return false;
    maxFrameDuration_ = duration;
    return true;
}

double AVCaptureDevice::activeFrameRate() const {
    std::lock_guard lock(mutex_);
    const double seconds = CMTimeGetSeconds(minFrameDuration_);
    return seconds > 0 ? 1.0 / seconds : 30.0;
}

// ---- zoom ----

double AVCaptureDevice::videoZoomFactor() const {
    std::lock_guard lock(mutex_);
    return zoomFactor_;
}

bool AVCaptureDevice::setVideoZoomFactor(double factor) {
    std::lock_guard lock(mutex_);
    if (!locked() || !std::isfinite(factor) || factor < 1.0 || factor > activeFormat_.videoMaxZoomFactor) return false;
    zoomFactor_ = factor;
    return true;
}

bool AVCaptureDevice::rampToVideoZoomFactor(double factor, float) { return setVideoZoomFactor(factor); }

// ---- focus ----

int64_t AVCaptureDevice::focusMode() const {
    std::lock_guard lock(mutex_);
    return focusMode_;
}

bool AVCaptureDevice::setFocusMode(int64_t mode) {
    std::lock_guard lock(mutex_);
    if (!locked() || !isFocusModeSupported(mode)) return false;
    focusMode_ = mode;
    return true;
}

CGPoint AVCaptureDevice::focusPointOfInterest() const {
    std::lock_guard lock(mutex_);
    return focusPoint_;
}

bool AVCaptureDevice::setFocusPointOfInterest(CGPoint point) {
    std::lock_guard lock(mutex_);
    if (!locked() || !capabilities_.focusPointOfInterest) return false;
    focusPoint_ = point;
    return true;
}

float AVCaptureDevice::lensPosition() const {
    std::lock_guard lock(mutex_);
    return lensPosition_;
}

bool AVCaptureDevice::setFocusModeLockedWithLensPosition(float position) {
    std::lock_guard lock(mutex_);
    if (!locked() || !isFocusModeSupported(AVCaptureFocusModeLocked) || !(position >= 0.0f && position <= 1.0f))
        return false;
    focusMode_ = AVCaptureFocusModeLocked;
    lensPosition_ = position;
    return true;
}

// ---- exposure ----

int64_t AVCaptureDevice::exposureMode() const {
    std::lock_guard lock(mutex_);
    return exposureMode_;
}

bool AVCaptureDevice::setExposureMode(int64_t mode) {
    std::lock_guard lock(mutex_);
    if (!locked() || !isExposureModeSupported(mode)) return false;
    exposureMode_ = mode;
    return true;
}

CGPoint AVCaptureDevice::exposurePointOfInterest() const {
    std::lock_guard lock(mutex_);
    return exposurePoint_;
}

bool AVCaptureDevice::setExposurePointOfInterest(CGPoint point) {
    std::lock_guard lock(mutex_);
    if (!locked() || !capabilities_.exposurePointOfInterest) return false;
    exposurePoint_ = point;
    return true;
}

CMTime AVCaptureDevice::exposureDuration() const {
    std::lock_guard lock(mutex_);
    return exposureDuration_;
}

float AVCaptureDevice::ISO() const {
    std::lock_guard lock(mutex_);
    return iso_;
}

bool AVCaptureDevice::setExposureModeCustomWithDuration(CMTime duration, float iso) {
    std::lock_guard lock(mutex_);
    if (!locked() || !isExposureModeSupported(AVCaptureExposureModeCustom)) return false;
    const bool keepDuration = CMTimeCompare(duration, AVCaptureExposureDurationCurrent) == 0;
    if (!keepDuration && (CMTimeCompare(duration, activeFormat_.minExposureDuration) < 0 ||
                          CMTimeCompare(duration, activeFormat_.maxExposureDuration) > 0))
        return false;
    if (iso != AVCaptureISOCurrent && !(iso >= activeFormat_.minISO && iso <= activeFormat_.maxISO)) return false;
    exposureMode_ = AVCaptureExposureModeCustom;
    if (!keepDuration) exposureDuration_ = duration;
    if (iso != AVCaptureISOCurrent) iso_ = iso;
    return true;
}

float AVCaptureDevice::exposureTargetBias() const {
    std::lock_guard lock(mutex_);
    return exposureBias_;
}

bool AVCaptureDevice::setExposureTargetBias(float bias) {
    std::lock_guard lock(mutex_);
    if (!locked() || !(bias >= minExposureTargetBias() && bias <= maxExposureTargetBias())) return false;
    exposureBias_ = bias;
    return true;
}

// ---- white balance ----

int64_t AVCaptureDevice::whiteBalanceMode() const {
    std::lock_guard lock(mutex_);
    return whiteBalanceMode_;
}

bool AVCaptureDevice::setWhiteBalanceMode(int64_t mode) {
    std::lock_guard lock(mutex_);
    if (!locked() || !isWhiteBalanceModeSupported(mode)) return false;
    whiteBalanceMode_ = mode;
    return true;
}

AVCaptureWhiteBalanceGains AVCaptureDevice::deviceWhiteBalanceGains() const {
    std::lock_guard lock(mutex_);
    return gains_;
}

bool AVCaptureDevice::setWhiteBalanceModeLockedWithDeviceWhiteBalanceGains(AVCaptureWhiteBalanceGains gains) {
    std::lock_guard lock(mutex_);
    const auto inRange = [this](float g) { return g >= 1.0f && g <= maxWhiteBalanceGain(); };
    if (!locked() || !isWhiteBalanceModeSupported(AVCaptureWhiteBalanceModeLocked) || !inRange(gains.redGain) ||
        !inRange(gains.greenGain) || !inRange(gains.blueGain))
        return false;
    whiteBalanceMode_ = AVCaptureWhiteBalanceModeLocked;
    gains_ = gains;
    return true;
}

// ---- flash and torch ----

int64_t AVCaptureDevice::flashMode() const {
    std::lock_guard lock(mutex_);
    return flashMode_;
}

bool AVCaptureDevice::setFlashMode(int64_t mode) {
    std::lock_guard lock(mutex_);
    if (!locked() || !isFlashModeSupported(mode)) return false;
    flashMode_ = mode;
    return true;
}

int64_t AVCaptureDevice::torchMode() const {
    std::lock_guard lock(mutex_);
    return torchMode_;
}

bool AVCaptureDevice::setTorchMode(int64_t mode) {
    std::lock_guard lock(mutex_);
    if (!locked() || !isTorchModeSupported(mode)) return false;
    torchMode_ = mode;
    return true;
}
