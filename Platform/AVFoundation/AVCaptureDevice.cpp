/*
 * Builds the capture device list and implements each device's configuration. The list is
 * discovered once, lazily, from the V4L2 camera nodes and the camera choice in the environment;
 * two simulated devices stand in when no camera exists, and tests can replace or clear the list.
 * Each device keeps its settings in mutex-guarded fields, and most setters refuse unless the
 * device is locked for configuration. A setter backed by a V4L2 control asks the controls object
 * for the control's range, scales the request onto it with across and fitted, and stores the new
 * value unless the control refused it. Multi-step setters restore the previous mode when a later
 * step is refused.
 */
#include "Platform/AVFoundation/AVCaptureDevice.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <linux/videodev2.h>


namespace {

// The maximum zoom factor given to every standard format.
constexpr double kMaxZoom = 16.0;

bool names(const std::string& wanted, const AVCaptureCameraNode& camera) {
    // An empty wanted string never matches, so an unset variable selects no camera. Otherwise it
    // matches either the device node path or the display name.
    return !wanted.empty() && (wanted == camera.node || wanted == camera.name);
}

std::string environment(const char* name) {
    // An unset variable reads as the empty string, the same as one set to empty.
    const char* value = std::getenv(name);
    return value ? value : "";
}

struct DeviceList {
    std::mutex mutex;
    // Separates "never discovered" from "holds an empty list", so an empty list given to
    // setDevices is not replaced by discovery.
    bool set = false;
    std::vector<AVCaptureDevicePtr> devices;
};

DeviceList& deviceList() {
    static DeviceList list;
    return list;
}

// 30 fps, or the format's highest rate below it.
double defaultRate(const AVCaptureDeviceFormat& format) {
    // Caps each range's maximum at 30 and keeps the highest. For ranges {1,30} and {1,60}:
    // min(30,30)=30 and min(30,60)=30, giving 30. A format whose only range tops out at 15 gives
    // 15, and a format with no ranges falls back to 30.
    double best = 0;
    for (const auto& range : format.videoSupportedFrameRateRanges) best = std::max(best, std::min(30.0, range.maxFrameRate));
    return best > 0 ? best : 30.0;
}

} // namespace

std::vector<AVCaptureDeviceFormat> AVCaptureDevice::standardFormats() {
    // All seven sizes get a 1–30 fps range. Only sizes up to 720 lines also get 1–60 fps, so
    // 1920x1080 is limited to 30.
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
                                         AVCaptureDeviceSource source, AVCaptureDeviceCapabilities capabilities,
                                         std::shared_ptr<AVCaptureDeviceControls> controls) {
    // An empty format list is replaced here, so the constructor's formats.front() always has an
    // element.
    if (capabilities.formats.empty()) capabilities.formats = standardFormats();
    return std::make_shared<AVCaptureDevice>(Passkey{}, std::move(uniqueID), std::move(localizedName), position,
                                             std::move(source), std::move(capabilities), std::move(controls));
}

AVCaptureDevice::AVCaptureDevice(Passkey, std::string uniqueID, std::string localizedName,
                                 AVCaptureDevicePosition position, AVCaptureDeviceSource source,
                                 AVCaptureDeviceCapabilities capabilities,
                                 std::shared_ptr<AVCaptureDeviceControls> controls)
    : uniqueID_(std::move(uniqueID)),
      localizedName_(std::move(localizedName)),
      position_(position),
      source_(std::move(source)),
      capabilities_(std::move(capabilities)),
      controls_(std::move(controls)) {
    // Makes the first listed format active through the session's path, which also sets the frame
    // durations from defaultRate unless a rate was already chosen.
    selectFormatForSession(capabilities_.formats.front());
}

std::vector<AVCaptureDevicePtr> AVCaptureDevice::devices() {
    auto& list = deviceList();
    // The lock is held during discovery, so concurrent first calls discover only once. Every call
    // returns a copy of the cached list.
    std::lock_guard lock(list.mutex);
    if (!list.set) {
        list.devices = devicesForCameras(AVCaptureListCameraNodes(), AVCaptureCameraChoice::fromEnvironment());
        list.set = true;
    }
    return list.devices;
}

AVCaptureCameraChoice AVCaptureCameraChoice::fromEnvironment() {
    return {environment("TRV_FRONT_CAMERA"), environment("TRV_BACK_CAMERA")};
}

std::vector<AVCaptureDevicePtr> AVCaptureDevice::devicesForCameras(const std::vector<AVCaptureCameraNode>& cameras,
                                                                   const AVCaptureCameraChoice& choice) {
    std::vector<AVCaptureDevicePtr> devices;
    if (cameras.empty()) {
        // With no V4L2 camera, the back simulated device is listed first and then the front one;
        // both use the lavfi source with an empty node.
        devices.push_back(make("com.zembrix.simulated.back", "Simulated Back Camera", AVCaptureDevicePositionBack,
                               {"lavfi", ""}));
        devices.push_back(make("com.zembrix.simulated.front", "Simulated Front Camera", AVCaptureDevicePositionFront,
                               {"lavfi", ""}));
        return devices;
    }
    // Returns the index of the first camera, other than the one at skip, whose node or name equals
    // wanted; cameras.size() means no match.
    const auto chosen = [&](const std::string& wanted, size_t skip) {
        for (size_t i = 0; i < cameras.size(); ++i)
            if (i != skip && names(wanted, cameras[i])) return i;
        return cameras.size();
    };
    // Passing cameras.size() as skip excludes no camera. When no front camera is named, camera 0
    // becomes front.
    size_t front = chosen(choice.front, cameras.size());
    if (front == cameras.size()) front = 0;
    size_t back = chosen(choice.back, front);
    // The back camera can never be the front one. Unnamed back falls to the first camera that is
    // not front, but only when there are two or more cameras. For example, with three cameras and
    // the front variable naming camera 2: front=2, back=0, and camera 1 gets no position. With a
    // single camera it is front and there is no back.
    if (back == cameras.size() && cameras.size() > 1) back = front == 0 ? 1 : 0;
    for (size_t i = 0; i < cameras.size(); ++i) {
        const auto& camera = cameras[i];
        const auto position = i == front  ? AVCaptureDevicePositionFront
                              : i == back ? AVCaptureDevicePositionBack
                                          : AVCaptureDevicePositionUnspecified;
        // The node path serves as uniqueID and, when the name is empty, as the localized name too.
        // Each camera gets its own V4L2 controls object.
        devices.push_back(make(camera.node, camera.name.empty() ? camera.node : camera.name, position,
                               {"v4l2", camera.node}, {}, std::make_shared<AVCaptureV4L2Controls>(camera.node)));
    }
    return devices;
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
    // Only the wide-angle type is answered; every other type gives null.
    if (type != AVCaptureDeviceTypeBuiltInWideAngleCamera) return nullptr;
    for (auto& device : devicesWithMediaType(mediaType))
        if (position == AVCaptureDevicePositionUnspecified || device->position() == position) return device;
    return nullptr;
}

void AVCaptureDevice::setDevices(std::vector<AVCaptureDevicePtr> devices) {
    auto& list = deviceList();
    std::lock_guard lock(list.mutex);
    list.devices = std::move(devices);
    // Marking the list as set stops devices() from rediscovering, even when the given vector is
    // empty.
    list.set = true;
}

void AVCaptureDevice::resetDevices() {
    auto& list = deviceList();
    std::lock_guard lock(list.mutex);
    list.devices.clear();
    // The next devices() call discovers cameras again.
    list.set = false;
}

// ---- lock ----

bool AVCaptureDevice::lockForConfiguration(NSErrorPtr* error) {
    std::lock_guard lock(mutex_);
    // A stored lock failure is not consumed: every lock attempt fails until
    // setLockFailure(nullptr) clears it.
    if (lockFailure_) {
        if (error) *error = lockFailure_;
        return false;
    }
    // lockDepth_ counts nested locks. lockCount_ only ever grows and counts every successful lock.
    ++lockDepth_;
    lockCount_.fetch_add(1);
    return true;
}

void AVCaptureDevice::unlockForConfiguration() {
    std::lock_guard lock(mutex_);
    // An unlock with no lock held leaves the depth at zero.
    if (lockDepth_ > 0) --lockDepth_;
}

void AVCaptureDevice::setLockFailure(NSErrorPtr error) {
    std::lock_guard lock(mutex_);
    lockFailure_ = std::move(error);
}

// ---- the camera's own controls ----
//
// AVFoundation control          V4L2 control
// zoom factor                   V4L2_CID_ZOOM_ABSOLUTE (1 .. the format's maximum over its range)
// focus mode                    V4L2_CID_FOCUS_AUTO (locked 0, auto and continuous 1)
// lens position                 V4L2_CID_FOCUS_AUTO 0, V4L2_CID_FOCUS_ABSOLUTE (0 nearest = its maximum)
// exposure mode                 V4L2_CID_EXPOSURE_AUTO (auto: AUTO, else APERTURE_PRIORITY; locked
//                               and custom: MANUAL)
// custom exposure duration      V4L2_CID_EXPOSURE_AUTO MANUAL, V4L2_CID_EXPOSURE_ABSOLUTE (100 us)
// custom ISO                    V4L2_CID_GAIN (the format's ISO range over its range)
// white balance mode            V4L2_CID_AUTO_WHITE_BALANCE (locked 0, else 1)
// white balance gains           V4L2_CID_AUTO_WHITE_BALANCE 0, V4L2_CID_RED_BALANCE and
//                               V4L2_CID_BLUE_BALANCE (the default times the gain over green's)
// torch off / on                V4L2_CID_FLASH_LED_MODE (NONE / TORCH)
// Points of interest, exposure bias, flash and torch auto have no V4L2 control: simulated.

namespace {

// The range's value nearest to `value`, on its steps.
int32_t fitted(const AVCaptureControlRange& range, double value) {
    // Clamps to the range, rounds to the nearest step and truncates to int32. With min 0, max 10,
    // step 3: a value of 7.4 is 2.47 steps, rounds to 2, and gives 6. With step 4, a value of 10
    // is 2.5 steps, rounds to 3, and gives 12, which the final min caps at 10. A maximum below the
    // minimum collapses the range to the minimum.
    const double low = range.minimum;
    const double high = std::max(range.minimum, range.maximum);
    const double clamped = std::clamp(value, low, high);
    const double steps = std::round((clamped - low) / range.step);
    return static_cast<int32_t>(std::min(high, low + steps * range.step));
}

double across(const AVCaptureControlRange& range, double fraction) {
    // Linear position within the range, with the fraction clamped to 0–1 and no rounding; fitted
    // snaps it afterwards. For a range of 100–500, a fraction of 0.25 gives 200.
    return range.minimum + std::clamp(fraction, 0.0, 1.0) * (static_cast<double>(range.maximum) - range.minimum);
}

} // namespace

AVCaptureDevice::Control AVCaptureDevice::applyLocked(uint32_t id,
                                                      const std::function<double(const AVCaptureControlRange&)>& value) {
    // Needs mutex_ held. A device with no controls object, or one whose control the query does not
    // report, gives Simulated, which callers treat as success and keep only in the fields. The
    // value callback gets the range so it can scale onto it.
    if (!controls_) return Control::Simulated;
    const auto range = controls_->query(id);
    if (!range) return Control::Simulated;
    return controls_->set(id, fitted(*range, value(*range))) ? Control::Applied : Control::Refused;
}

AVCaptureDevice::Control AVCaptureDevice::applyFocusModeLocked(int64_t mode) {
    // Locked turns automatic focus off (0); auto and continuous both turn it on (1).
    const double automatic = mode == AVCaptureFocusModeLocked ? 0 : 1;
    return applyLocked(V4L2_CID_FOCUS_AUTO, [&](const AVCaptureControlRange&) { return automatic; });
}

AVCaptureDevice::Control AVCaptureDevice::applyExposureModeLocked(int64_t mode) {
    const auto exposure = [this](int32_t value) {
        return applyLocked(V4L2_CID_EXPOSURE_AUTO, [value](const AVCaptureControlRange&) { return value; });
    };
    // Locked and custom both use manual exposure.
    if (mode == AVCaptureExposureModeLocked || mode == AVCaptureExposureModeCustom) return exposure(V4L2_EXPOSURE_MANUAL);
    // Most webcams offer aperture priority (automatic exposure time) and no fully automatic mode.
    const Control applied = exposure(V4L2_EXPOSURE_AUTO);
    // Aperture priority is tried only when AUTO was refused. A Simulated result is returned as it
    // is, with no retry.
    return applied == Control::Refused ? exposure(V4L2_EXPOSURE_APERTURE_PRIORITY) : applied;
}

AVCaptureDevice::Control AVCaptureDevice::applyWhiteBalanceModeLocked(int64_t mode) {
    const double automatic = mode == AVCaptureWhiteBalanceModeLocked ? 0 : 1;
    return applyLocked(V4L2_CID_AUTO_WHITE_BALANCE, [&](const AVCaptureControlRange&) { return automatic; });
}

// ---- formats ----

AVCaptureDeviceFormat AVCaptureDevice::activeFormat() const {
    std::lock_guard lock(mutex_);
    return activeFormat_;
}

bool AVCaptureDevice::setActiveFormat(const AVCaptureDeviceFormat& format) {
    std::lock_guard lock(mutex_);
    // The format must compare equal to one in formats(). The stored zoom is then lowered to the
    // new maximum: a zoom of 8 with a format whose maximum is 4 becomes 4.
    if (!locked() || std::find(formats().begin(), formats().end(), format) == formats().end()) return false;
    activeFormat_ = format;
    zoomFactor_ = std::min(zoomFactor_, format.videoMaxZoomFactor);
    return true;
}

void AVCaptureDevice::selectFormatForSession(const AVCaptureDeviceFormat& format) {
    std::lock_guard lock(mutex_);
    // Needs no configuration lock. Re-selecting the active format changes nothing, so the current
    // rate and zoom stay.
    if (activeFormat_ == format) return;
    activeFormat_ = format;
    // The current rate is derived from the minimum frame duration; a non-positive duration gives
    // 0, which lies inside no range.
    const double chosen = CMTimeGetSeconds(minFrameDuration_) > 0 ? 1.0 / CMTimeGetSeconds(minFrameDuration_) : 0;
    const bool keep = rateChosen_ && std::any_of(format.videoSupportedFrameRateRanges.begin(),
                                                 format.videoSupportedFrameRateRanges.end(), [chosen](const auto& range) {
                                                     return range.minFrameRate <= chosen && chosen <= range.maxFrameRate;
                                                 });
    // A chosen rate survives only if some range of the new format contains it. For example, 60 fps
    // chosen and then 1920x1080 selected: no range reaches 60, so both durations become 1/30 s at
    // timescale 1000000 (value 33333).
    if (!keep) {
        const double rate = defaultRate(format);
        minFrameDuration_ = maxFrameDuration_ = CMTimeMakeWithSeconds(1.0 / rate, 1000000);
    }
    zoomFactor_ = std::min(zoomFactor_, format.videoMaxZoomFactor);
}

void AVCaptureDevice::formatResetDue() {
    std::lock_guard lock(mutex_);
    // After this, the next format selection resets to the default rate even when the chosen rate
    // would fit.
    rateChosen_ = false;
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
    // Requires the configuration lock, a valid time and a positive value. Each setter marks the
    // rate as chosen, so later format changes try to keep it.
    if (!locked() || !CMTIME_IS_VALID(duration) || duration.value <= 0) return false;
    minFrameDuration_ = duration;
    rateChosen_ = true;
    return true;
}

bool AVCaptureDevice::setActiveVideoMaxFrameDuration(CMTime duration) {
    std::lock_guard lock(mutex_);
    if (!locked() || !CMTIME_IS_VALID(duration) || duration.value <= 0) return false;
    maxFrameDuration_ = duration;
    rateChosen_ = true;
    return true;
}

double AVCaptureDevice::activeFrameRate() const {
    std::lock_guard lock(mutex_);
    const double seconds = CMTimeGetSeconds(minFrameDuration_);
    // For a minimum duration of 1/60 s this gives 60; a non-positive duration reads as 30.
    return seconds > 0 ? 1.0 / seconds : 30.0;
}

// ---- zoom ----

double AVCaptureDevice::videoZoomFactor() const {
    std::lock_guard lock(mutex_);
    return zoomFactor_;
}

bool AVCaptureDevice::setVideoZoomFactor(double factor) {
    std::lock_guard lock(mutex_);
    // The factor must lie between 1 and the active format's maximum; NaN and infinity are
    // rejected.
    if (!locked() || !std::isfinite(factor) || factor < 1.0 || factor > activeFormat_.videoMaxZoomFactor) return false;
    const double maxZoom = activeFormat_.videoMaxZoomFactor;
    const auto applied = applyLocked(V4L2_CID_ZOOM_ABSOLUTE, [&](const AVCaptureControlRange& r) {
        // With a maximum of 16 and a factor of 4, the fraction is 3/15 = 0.2; on a V4L2 range of
        // 100–500 that gives 180 before snapping to the step. A format maximum of 1 or less maps
        // every factor to the minimum.
        return across(r, maxZoom > 1.0 ? (factor - 1.0) / (maxZoom - 1.0) : 0.0);
    });
    if (applied == Control::Refused) return false;
    zoomFactor_ = factor;
    // Zoom counts as optical only when the V4L2 control took it, and digitalZoomFactor then
    // reports 1.0. A simulated zoom of 4 reports a digital factor of 4.
    opticalZoom_ = applied == Control::Applied;
    return true;
}

double AVCaptureDevice::digitalZoomFactor() const {
    std::lock_guard lock(mutex_);
    return opticalZoom_ ? 1.0 : zoomFactor_;
}

// The rate is ignored and the zoom changes at once.
bool AVCaptureDevice::rampToVideoZoomFactor(double factor, float) { return setVideoZoomFactor(factor); }

// ---- focus ----

int64_t AVCaptureDevice::focusMode() const {
    std::lock_guard lock(mutex_);
    return focusMode_;
}

bool AVCaptureDevice::setFocusMode(int64_t mode) {
    std::lock_guard lock(mutex_);
    // Checks run in order: lock, support, then hardware. The mode is stored only when the hardware
    // accepted it or the control is simulated.
    if (!locked() || !isFocusModeSupported(mode) || applyFocusModeLocked(mode) == Control::Refused) return false;
    focusMode_ = mode;
    return true;
}

CGPoint AVCaptureDevice::focusPointOfInterest() const {
    std::lock_guard lock(mutex_);
    return focusPoint_;
}

bool AVCaptureDevice::setFocusPointOfInterest(CGPoint point) {
    std::lock_guard lock(mutex_);
    // The point is stored as given, and only when the device's capabilities include a focus point
    // of interest.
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
    // The negated comparison also rejects NaN.
    if (!locked() || !isFocusModeSupported(AVCaptureFocusModeLocked) || !(position >= 0.0f && position <= 1.0f))
        return false;
    // V4L2's higher values focus nearer; the lens position's 0 is the nearest.
    if (applyFocusModeLocked(AVCaptureFocusModeLocked) == Control::Refused) return false;
    // The position is inverted onto the focus range: 0.25 becomes 0.75 of the way up. If this step
    // is refused, the automatic-focus control is put back to match the previous focus mode.
    if (applyLocked(V4L2_CID_FOCUS_ABSOLUTE, [&](const AVCaptureControlRange& r) { return across(r, 1.0 - position); }) ==
        Control::Refused) {
        applyFocusModeLocked(focusMode_);
        return false;
    }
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
    if (!locked() || !isExposureModeSupported(mode) || applyExposureModeLocked(mode) == Control::Refused) return false;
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
    // AVCaptureExposureDurationCurrent keeps the present duration, and AVCaptureISOCurrent keeps
    // the present ISO; neither is range-checked or written to hardware.
    const bool keepDuration = CMTimeCompare(duration, AVCaptureExposureDurationCurrent) == 0;
    if (!keepDuration && (CMTimeCompare(duration, activeFormat_.minExposureDuration) < 0 ||
                          CMTimeCompare(duration, activeFormat_.maxExposureDuration) > 0))
        return false;
    // The negated comparison also rejects NaN, unless the ISO is the keep-current value.
    if (iso != AVCaptureISOCurrent && !(iso >= activeFormat_.minISO && iso <= activeFormat_.maxISO)) return false;
    if (applyExposureModeLocked(AVCaptureExposureModeCustom) == Control::Refused) return false;
    const double isoSpan = activeFormat_.maxISO - activeFormat_.minISO;
    // Short-circuit evaluation means the gain is not attempted when the duration is refused.
    const bool refused =
        (!keepDuration && applyLocked(V4L2_CID_EXPOSURE_ABSOLUTE, [&](const AVCaptureControlRange&) {
                              // V4L2 counts exposure time in 100 µs units: 1/60 s is 166.67, which
                              // fitted rounds to the control's step.
                              return CMTimeGetSeconds(duration) * 10000.0;  // in 100 us
                          }) == Control::Refused) ||
        (iso != AVCaptureISOCurrent && applyLocked(V4L2_CID_GAIN, [&](const AVCaptureControlRange& r) {
                                           // The ISO is mapped linearly onto the gain range. With
                                           // ISO limits of 50–800, an ISO of 425 is fraction 0.5,
                                           // the middle of the gain range; a zero ISO span maps to
                                           // the minimum.
                                           return across(r, isoSpan > 0 ? (iso - activeFormat_.minISO) / isoSpan : 0.0);
                                       }) == Control::Refused);
    if (refused) {
        // On refusal, the exposure-auto control is put back to the previous mode, and the stored
        // values stay unchanged.
        applyExposureModeLocked(exposureMode_);
        return false;
    }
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
    // Only stored, with no hardware control. The negated comparison also rejects NaN.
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
    if (!locked() || !isWhiteBalanceModeSupported(mode) || applyWhiteBalanceModeLocked(mode) == Control::Refused)
        return false;
    whiteBalanceMode_ = mode;
    return true;
}

AVCaptureWhiteBalanceGains AVCaptureDevice::deviceWhiteBalanceGains() const {
    std::lock_guard lock(mutex_);
    return gains_;
}

bool AVCaptureDevice::setWhiteBalanceModeLockedWithDeviceWhiteBalanceGains(AVCaptureWhiteBalanceGains gains) {
    std::lock_guard lock(mutex_);
    // Every gain, green included, must lie between 1 and maxWhiteBalanceGain.
    const auto inRange = [this](float g) { return g >= 1.0f && g <= maxWhiteBalanceGain(); };
    if (!locked() || !isWhiteBalanceModeSupported(AVCaptureWhiteBalanceModeLocked) || !inRange(gains.redGain) ||
        !inRange(gains.greenGain) || !inRange(gains.blueGain))
        return false;
    // V4L2's balances are relative to green, neutral at their default.
    const auto balance = [&](uint32_t id, float gain) {
        return applyLocked(id, [&](const AVCaptureControlRange& r) {
                   // Each balance is its control's default scaled by the gain relative to green.
                   // With a default of 64, a red gain of 2 and a green gain of 1, red becomes 128.
                   // Green itself is written to no control; it only divides.
                   return static_cast<double>(r.defaultValue) * gain / gains.greenGain;
               }) != Control::Refused;
    };
    if (applyWhiteBalanceModeLocked(AVCaptureWhiteBalanceModeLocked) == Control::Refused) return false;
    // Blue is not attempted when red is refused. Either refusal puts the automatic white-balance
    // control back to the previous mode.
    if (!balance(V4L2_CID_RED_BALANCE, gains.redGain) || !balance(V4L2_CID_BLUE_BALANCE, gains.blueGain)) {
        applyWhiteBalanceModeLocked(whiteBalanceMode_);
        return false;
    }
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
    // Flash has no V4L2 control, so the mode is only stored.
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
    if (mode != AVCaptureTorchModeAuto) {
        // Auto is stored without touching the hardware. On maps to the TORCH LED mode, and any
        // other supported mode maps to NONE.
        const double led = mode == AVCaptureTorchModeOn ? V4L2_FLASH_LED_MODE_TORCH : V4L2_FLASH_LED_MODE_NONE;
        if (applyLocked(V4L2_CID_FLASH_LED_MODE, [&](const AVCaptureControlRange&) { return led; }) == Control::Refused)
            return false;
    }
    torchMode_ = mode;
    return true;
}
