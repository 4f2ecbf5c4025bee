// A camera's own controls: each control of the device object reaches the matching V4L2 control
// where the camera offers it (scaled into its range), stays simulated where it does not, and a
// value the camera refuses leaves the device as it was.

#include "Platform/AVFoundation/AVCaptureDevice.h"

#include <gtest/gtest.h>

#include <linux/videodev2.h>

#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace {

// Offers the controls it is given and records what is set; refuses the ids in `refused` and
// the values in `refusedValues`.
class FakeControls : public AVCaptureDeviceControls {
public:
    // Answers with the range from `offered`, or with nothing for an id not in it, which is how a
    // test shows a camera that lacks that control.
    std::optional<AVCaptureControlRange> query(uint32_t id) override {
        const auto found = offered.find(id);
        if (found == offered.end()) return std::nullopt;
        return found->second;
    }
    // A refusal returns false before anything is recorded, so `sets` holds only the values the
    // camera accepted, in the order the device sent them.
    bool set(uint32_t id, int32_t value) override {
        if (refused.count(id) || refusedValues.count({id, value})) return false;
        sets.emplace_back(id, value);
        return true;
    }
    std::map<uint32_t, AVCaptureControlRange> offered;
    std::set<uint32_t> refused;
    // Refuses one value of a control while its other values pass, so a test can show a camera that
    // lacks one setting of a control.
    std::set<std::pair<uint32_t, int32_t>> refusedValues;
    std::vector<std::pair<uint32_t, int32_t>> sets;
};

// A typical webcam's ranges.
std::map<uint32_t, AVCaptureControlRange> webcamControls() {
    // The expected values in the tests below are scaled into these ranges: zoom 100..500, focus
    // 0..250 in steps of 5, exposure 3..2047, gain 0..255, and red and blue balance 0..8000.
    return {
        {V4L2_CID_ZOOM_ABSOLUTE, {100, 500, 1, 100}},
        {V4L2_CID_FOCUS_AUTO, {0, 1, 1, 1}},
        {V4L2_CID_FOCUS_ABSOLUTE, {0, 250, 5, 0}},
        {V4L2_CID_EXPOSURE_AUTO, {0, 3, 1, 3}},
        {V4L2_CID_EXPOSURE_ABSOLUTE, {3, 2047, 1, 250}},
        {V4L2_CID_GAIN, {0, 255, 1, 0}},
        {V4L2_CID_AUTO_WHITE_BALANCE, {0, 1, 1, 1}},
        {V4L2_CID_RED_BALANCE, {0, 8000, 1, 2000}},
        {V4L2_CID_BLUE_BALANCE, {0, 8000, 1, 2000}},
        {V4L2_CID_FLASH_LED_MODE, {0, 2, 1, 0}},
    };
}

using Sets = std::vector<std::pair<uint32_t, int32_t>>;

// A device on a V4L2 source whose controls go to the fake. It starts with nothing offered, so a
// test that leaves `offered` empty gets a camera with no controls.
struct Rig {
    std::shared_ptr<FakeControls> controls = std::make_shared<FakeControls>();
    AVCaptureDevicePtr device =
        AVCaptureDevice::make("/dev/video0", "Webcam", AVCaptureDevicePositionFront, {"v4l2", "/dev/video0"}, {}, controls);
    // Controls change only under the configuration lock, so the rig takes it up front; without it
    // every set in the tests would fail.
    Rig() { device->lockForConfiguration(nullptr); }
};

// Each case gets a fresh rig, so `sets` shows only what one change sends. Worked values: zoom 4 on
// a 1 to 16 scale is 100 + (4 − 1) / 15 × 400 = 180. Lens position 0.2 gives (1 − 0.2) × 250 =
// 200. 1/100 s is 100 in V4L2's 100 µs exposure units. ISO 812.5 lies halfway from 25 to 1600, so
// gain is 127.5 of 255, rounded to 128. White balance gains 2 and 1.5 times 2000 give 4000 and
// 3000.
TEST(AVCaptureDeviceControls, EachControlReachesItsV4L2Control) {
    struct Case {
        const char* what;
        std::function<bool(AVCaptureDevice&)> change;
        Sets expected;
    };
    const Case cases[] = {
        {"zoom 4 of 16", [](AVCaptureDevice& d) { return d.setVideoZoomFactor(4.0); }, {{V4L2_CID_ZOOM_ABSOLUTE, 180}}},
        {"focus locked", [](AVCaptureDevice& d) { return d.setFocusMode(AVCaptureFocusModeLocked); },
         {{V4L2_CID_FOCUS_AUTO, 0}}},
        {"focus continuous", [](AVCaptureDevice& d) { return d.setFocusMode(AVCaptureFocusModeContinuousAutoFocus); },
         {{V4L2_CID_FOCUS_AUTO, 1}}},
        {"lens near", [](AVCaptureDevice& d) { return d.setFocusModeLockedWithLensPosition(0.2f); },
         {{V4L2_CID_FOCUS_AUTO, 0}, {V4L2_CID_FOCUS_ABSOLUTE, 200}}},
        {"exposure continuous",
         [](AVCaptureDevice& d) { return d.setExposureMode(AVCaptureExposureModeContinuousAutoExposure); },
         {{V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_AUTO}}},
        {"exposure locked", [](AVCaptureDevice& d) { return d.setExposureMode(AVCaptureExposureModeLocked); },
         {{V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL}}},
        {"custom 1/100 s at ISO 812.5",
         [](AVCaptureDevice& d) { return d.setExposureModeCustomWithDuration(CMTimeMake(1, 100), 812.5f); },
         {{V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL}, {V4L2_CID_EXPOSURE_ABSOLUTE, 100}, {V4L2_CID_GAIN, 128}}},
        {"custom ISO only",
         [](AVCaptureDevice& d) { return d.setExposureModeCustomWithDuration(AVCaptureExposureDurationCurrent, 25); },
         {{V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL}, {V4L2_CID_GAIN, 0}}},
        {"white balance locked",
         [](AVCaptureDevice& d) { return d.setWhiteBalanceMode(AVCaptureWhiteBalanceModeLocked); },
         {{V4L2_CID_AUTO_WHITE_BALANCE, 0}}},
        {"gains 2, 1, 1.5",
         [](AVCaptureDevice& d) { return d.setWhiteBalanceModeLockedWithDeviceWhiteBalanceGains({2, 1, 1.5f}); },
         {{V4L2_CID_AUTO_WHITE_BALANCE, 0}, {V4L2_CID_RED_BALANCE, 4000}, {V4L2_CID_BLUE_BALANCE, 3000}}},
        {"torch on", [](AVCaptureDevice& d) { return d.setTorchMode(AVCaptureTorchModeOn); },
         {{V4L2_CID_FLASH_LED_MODE, V4L2_FLASH_LED_MODE_TORCH}}},
        {"torch off", [](AVCaptureDevice& d) { return d.setTorchMode(AVCaptureTorchModeOff); },
         {{V4L2_CID_FLASH_LED_MODE, V4L2_FLASH_LED_MODE_NONE}}},
        // No V4L2 control: simulated on the device object.
        {"torch auto", [](AVCaptureDevice& d) { return d.setTorchMode(AVCaptureTorchModeAuto); }, {}},
        {"exposure bias", [](AVCaptureDevice& d) { return d.setExposureTargetBias(1.0f); }, {}},
        {"focus point", [](AVCaptureDevice& d) { return d.setFocusPointOfInterest({0.2, 0.3}); }, {}},
        {"flash", [](AVCaptureDevice& d) { return d.setFlashMode(AVCaptureFlashModeOn); }, {}},
    };
    // The cases with an empty expected list check that a simulated control still reports success
    // while sending nothing to the camera.
    for (const auto& c : cases) {
        Rig rig;
        rig.controls->offered = webcamControls();
        EXPECT_TRUE(c.change(*rig.device)) << c.what;
        EXPECT_EQ(rig.controls->sets, c.expected) << c.what;
    }
}

// At the top of the scale, 16, zoom goes wholly to the camera at 500 and the cropped digital part
// stays at 1. With no zoom control, the whole factor becomes digital crop.
TEST(AVCaptureDeviceControls, OpticalZoomReplacesTheCropAndMissingControlsStaySimulated) {
    Rig optical;
    optical.controls->offered = webcamControls();
    ASSERT_TRUE(optical.device->setVideoZoomFactor(16.0));
    EXPECT_EQ(optical.controls->sets, (Sets{{V4L2_CID_ZOOM_ABSOLUTE, 500}}));
    EXPECT_EQ(optical.device->videoZoomFactor(), 16.0);
    EXPECT_EQ(optical.device->digitalZoomFactor(), 1.0);

    // `offered` stays empty here, so each change is kept on the device object alone and nothing
    // reaches `sets`.
    Rig bare;  // a camera with no controls at all
    ASSERT_TRUE(bare.device->setVideoZoomFactor(2.5));
    EXPECT_EQ(bare.device->digitalZoomFactor(), 2.5);
    ASSERT_TRUE(bare.device->setFocusModeLockedWithLensPosition(0.7f));
    EXPECT_FLOAT_EQ(bare.device->lensPosition(), 0.7f);
    ASSERT_TRUE(bare.device->setTorchMode(AVCaptureTorchModeOn));
    EXPECT_EQ(bare.device->torchMode(), AVCaptureTorchModeOn);
    EXPECT_TRUE(bare.controls->sets.empty());
}

// A refused value fails the change; a mode set before it is put back on the camera.
TEST(AVCaptureDeviceControls, ARefusedValueLeavesTheDeviceAsItWas) {
    // Each step keeps the refusals set before it; `sets` is cleared between steps so each check
    // sees only its own change.
    Rig rig;
    rig.controls->offered = webcamControls();
    rig.controls->refused = {V4L2_CID_ZOOM_ABSOLUTE, V4L2_CID_FOCUS_ABSOLUTE, V4L2_CID_GAIN, V4L2_CID_BLUE_BALANCE};
    // A refused zoom records nothing and leaves the factor at its starting 1.0.
    EXPECT_FALSE(rig.device->setVideoZoomFactor(3.0));
    EXPECT_EQ(rig.device->videoZoomFactor(), 1.0);
    EXPECT_TRUE(rig.controls->sets.empty());

    // Locking with a lens position first switches autofocus off. The refused absolute focus then
    // makes the device switch it back on, so `sets` holds 0 then 1 and the lens keeps its starting
    // 0.5.
    EXPECT_FALSE(rig.device->setFocusModeLockedWithLensPosition(0.1f));
    EXPECT_FLOAT_EQ(rig.device->lensPosition(), 0.5f);
    EXPECT_EQ(rig.device->focusMode(), AVCaptureFocusModeContinuousAutoFocus);
    EXPECT_EQ(rig.controls->sets, (Sets{{V4L2_CID_FOCUS_AUTO, 0}, {V4L2_CID_FOCUS_AUTO, 1}}));

    rig.controls->sets.clear();
    // ISO 400 needs the refused gain, so manual exposure is set and then put back to auto, and ISO
    // keeps its 100.
    EXPECT_FALSE(rig.device->setExposureModeCustomWithDuration(AVCaptureExposureDurationCurrent, 400));
    EXPECT_FLOAT_EQ(rig.device->ISO(), 100);
    EXPECT_EQ(rig.device->exposureMode(), AVCaptureExposureModeContinuousAutoExposure);
    EXPECT_EQ(rig.controls->sets,
              (Sets{{V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL}, {V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_AUTO}}));

    rig.controls->sets.clear();
    // Blue balance is refused. Only the last write is checked: the restored automatic white
    // balance.
    EXPECT_FALSE(rig.device->setWhiteBalanceModeLockedWithDeviceWhiteBalanceGains({2, 1, 2}));
    EXPECT_EQ(rig.device->whiteBalanceMode(), AVCaptureWhiteBalanceModeContinuousAutoWhiteBalance);
    EXPECT_EQ(rig.controls->sets.back(), std::make_pair(uint32_t{V4L2_CID_AUTO_WHITE_BALANCE}, 1));

    rig.controls->sets.clear();
    // With the mode control itself refused, nothing is written and the mode stays continuous.
    rig.controls->refused = {V4L2_CID_EXPOSURE_AUTO};
    EXPECT_FALSE(rig.device->setExposureMode(AVCaptureExposureModeLocked));
    EXPECT_EQ(rig.device->exposureMode(), AVCaptureExposureModeContinuousAutoExposure);

    // A camera without the fully automatic exposure mode gets aperture priority.
    rig.controls->refused.clear();
    // The refused fully automatic value is never recorded, so `sets` shows only the aperture
    // priority value the device falls back to.
    rig.controls->refusedValues = {{V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_AUTO}};
    ASSERT_TRUE(rig.device->setExposureMode(AVCaptureExposureModeAutoExpose));
    EXPECT_EQ(rig.controls->sets, (Sets{{V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_APERTURE_PRIORITY}}));
}

// Neither a node that is not a camera nor a missing path yields a range or accepts a value.
TEST(AVCaptureV4L2Controls, ANodeThatIsNoCameraOffersNothing) {
    for (const char* node : {"/dev/null", "/nonexistent/video0"}) {
        AVCaptureV4L2Controls controls(node);
        EXPECT_FALSE(controls.query(V4L2_CID_ZOOM_ABSOLUTE)) << node;
        EXPECT_FALSE(controls.set(V4L2_CID_ZOOM_ABSOLUTE, 1)) << node;
    }
}

} // namespace
