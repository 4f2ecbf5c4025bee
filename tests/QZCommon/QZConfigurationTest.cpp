// Defaults and presets of the push configuration objects.

#include <gtest/gtest.h>

#include "QZCommon/QZCustomDataObject.h"
#include "QZCommon/QZLiveStreamingParaCtxConfiguration.h"

namespace {

// One expected outcome: the preset number given to defaultVideoConfiguration and the frame rate,
// bitrate, quality and render mode it must produce.
struct PresetRow {
    uint64_t preset;
    int64_t fps;
    int64_t bitrate;
    int32_t quality;
    int32_t renderMode;
};

class VideoPresetTest : public testing::TestWithParam<PresetRow> {};

// Only the four fields that change with the preset are checked here; the fields every preset
// shares are checked in the test below.
TEST_P(VideoPresetTest, FixesRateQualityAndRenderMode) {
    const PresetRow& row = GetParam();
    auto video = QZVideoParaCtxConfiguration::defaultVideoConfiguration(row.preset);
    // ASSERT stops this instance before a null result would be dereferenced.
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->fps, row.fps);
    EXPECT_EQ(video->bitrate, row.bitrate);
    EXPECT_EQ(video->videoStreamingQuality, row.quality);
    EXPECT_EQ(video->videoRenderMode, row.renderMode);
}

// Presets 2 and 4 are the only ones with SCALE_NONE, and 6 and 7 drop to 15 fps. Rows 8 and ~0ull
// (the largest uint64_t) expect preset 3's values. Names come from the row index, so reordering
// rows renames the tests Preset0 to Preset9.
INSTANTIATE_TEST_SUITE_P(
    Presets, VideoPresetTest,
    testing::Values(PresetRow{0, 20, 300000, QZ_VIDEO_QUALITY_LOW, QZ_VIDEO_RENDER_MODE_SCALE_16x9},
                    PresetRow{1, 20, 400000, QZ_VIDEO_QUALITY_MEDIUM, QZ_VIDEO_RENDER_MODE_SCALE_16x9},
                    PresetRow{2, 20, 450000, QZ_VIDEO_QUALITY_MEDIUM, QZ_VIDEO_RENDER_MODE_SCALE_NONE},
                    PresetRow{3, 20, 500000, QZ_VIDEO_QUALITY_HIGH, QZ_VIDEO_RENDER_MODE_SCALE_16x9},
                    PresetRow{4, 20, 600000, QZ_VIDEO_QUALITY_HIGH, QZ_VIDEO_RENDER_MODE_SCALE_NONE},
                    PresetRow{5, 20, 800000, QZ_VIDEO_QUALITY_SUPER, QZ_VIDEO_RENDER_MODE_SCALE_16x9},
                    PresetRow{6, 15, 1200000, QZ_VIDEO_QUALITY_SUPER_HIGH, QZ_VIDEO_RENDER_MODE_SCALE_16x9},
                    PresetRow{7, 15, 2000000, QZ_VIDEO_QUALITY_SUPER_SUPER_HIGH, QZ_VIDEO_RENDER_MODE_SCALE_16x9},
                    // Anything else counts as preset 3.
                    PresetRow{8, 20, 500000, QZ_VIDEO_QUALITY_HIGH, QZ_VIDEO_RENDER_MODE_SCALE_16x9},
                    PresetRow{~0ull, 20, 500000, QZ_VIDEO_QUALITY_HIGH, QZ_VIDEO_RENDER_MODE_SCALE_16x9}),
    [](const testing::TestParamInfo<PresetRow>& info) { return "Preset" + std::to_string(info.index); });

// Presets 0, 5 and 7, plus the out-of-range 42, sample both ends of the table and the fallback, to
// show that these fields do not depend on the preset.
TEST(VideoConfiguration, EveryPresetSetsTheSameCameraAndPictureDefaults) {
    for (uint64_t preset : {0ull, 5ull, 7ull, 42ull}) {
        // Adds the preset number to every failure reported inside this iteration.
        SCOPED_TRACE(preset);
        auto v = QZVideoParaCtxConfiguration::defaultVideoConfiguration(preset);
        EXPECT_EQ(v->cameraPosition, QZ_CAMERA_POSITION_FRONT);
        EXPECT_EQ(v->interfaceOrientation, QZ_CAMERA_ORIENTATION_PORTRAIT);
        EXPECT_TRUE(v->isCameraFlashEnabled);
        EXPECT_TRUE(v->isCameraZoomPinchGestureOn);
        EXPECT_TRUE(v->isFrontCameraMirroredPreView);
        EXPECT_FALSE(v->isFrontCameraMirroredCode);
        EXPECT_TRUE(v->isVideoFilterOn);
        EXPECT_EQ(v->filterType, QZ_GPUIMAGE_ZIRAN);
        EXPECT_TRUE(v->isVideoWaterMarkEnabled);
        EXPECT_TRUE(v->isQosOn);
        EXPECT_EQ(v->sceneType, 1);
        EXPECT_FALSE(v->isOutputRGB);
        EXPECT_FALSE(v->isUseExternalCapture);
        EXPECT_TRUE(v->isUseHwBFrame);
    }
}

// The audio defaults take no preset; the sample rate, channel count, frame size and bitrate are
// fixed.
TEST(AudioConfiguration, Defaults) {
    auto a = QZAudioParaCtxConfiguration::defaultAudioConfiguration();
    EXPECT_EQ(a->samplerate, 44100);
    EXPECT_EQ(a->numOfChannels, 1);
    EXPECT_EQ(a->frameSize, 2048);
    EXPECT_EQ(a->bitrate, 64000);
    EXPECT_FALSE(a->isUseExternalCapture);
    EXPECT_TRUE(a->isUseAudioPreProcess);
}

// The video defaults match preset 3 (500000 and QZ_VIDEO_QUALITY_HIGH), the same values the preset
// table expects for out-of-range numbers.
TEST(LiveStreamingConfiguration, DefaultsUsePreset3AndFreshSubConfigurations) {
    auto c = QZLiveStreamingParaCtxConfiguration::defaultLiveStreamingConfiguration();
    EXPECT_EQ(c->eHaraWareEncType, QZ_HRD_AV);
    EXPECT_EQ(c->eOutStreamType, QZ_HAVE_AV);
    EXPECT_EQ(c->eOutFormatType, QZ_OUT_FMT_RTMP);
    ASSERT_NE(c->sQZVideoParaCtx, nullptr);
    ASSERT_NE(c->sQZAudioParaCtx, nullptr);
    EXPECT_EQ(c->sQZVideoParaCtx->bitrate, 500000);
    EXPECT_EQ(c->sQZVideoParaCtx->videoStreamingQuality, QZ_VIDEO_QUALITY_HIGH);
    EXPECT_EQ(c->sQZAudioParaCtx->samplerate, 44100);
    EXPECT_TRUE(c->uploadLog);
    EXPECT_FALSE(c->syncTimestamp);
    EXPECT_TRUE(c->syncTimestampBaseline);
    EXPECT_FALSE(c->streamTimestampPassthrough);
    EXPECT_FALSE(c->privateConfig);

    // Each call builds its own objects: changing one configuration leaves the next untouched.
    c->sQZVideoParaCtx->fps = 5;
    // The comparison is by pointer, and the fps of 5 set on the first object must not appear here
    // (the default is 20), so the two calls share no video object.
    auto other = QZLiveStreamingParaCtxConfiguration::defaultLiveStreamingConfiguration();
    EXPECT_NE(other->sQZVideoParaCtx, c->sQZVideoParaCtx);
    EXPECT_EQ(other->sQZVideoParaCtx->fps, 20);
}

// The fields are used as they are spelled in QZCustomDataObject: the content starts empty and the
// interval 0, and the count defaults to 10.
TEST(CustomDataObject, Defaults) {
    QZCustomDataObject item;
    EXPECT_EQ(item.sendConetnt, "");
    EXPECT_EQ(item.sendInterval, 0);
    EXPECT_EQ(item.sendTotalCites, 10);
}

} // namespace
