// Parameter check, configuration log, name tables, module-context conversions and quality tables.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "Audio/TRVAudioModule/TRVAudioModuleParamContext.h"
#include "QZCommon/QZSwitchClassify.h"
#include "QZCommon/QZLiveStreamingParaCtxConfiguration.h"
#include "Video/VideoModule/TRVVideoModule/TRVVideoModuleParaCtx.h"
#include "tests/QZCommon/LogCapture.h"

namespace {

using Config = QZLiveStreamingParaCtxConfiguration;

// Each call builds a new configuration, so each case's change affects only its own copy.
std::shared_ptr<Config> defaultConfig() { return Config::defaultLiveStreamingConfiguration(); }

// ---- parameter check ----

struct CheckCase {
    // Used as the suffix of the generated test name.
    const char* name;
    std::function<void(Config&)> change;
    // The text checkParam should log and firstInvalidParameter should return; std::nullopt means
    // the configuration must pass.
    std::optional<std::string> message; // none: the configuration stays valid
};

class CheckParamTest : public testing::TestWithParam<CheckCase> {};

// Three results must agree: the boolean, the optional text and the error lines. The text is called
// while capture is on and exactly one error line is expected, so only checkParam writes the line.
TEST_P(CheckParamTest, ReportsOnlyTheRuleThatFails) {
    const CheckCase& c = GetParam();
    auto config = defaultConfig();
    c.change(*config);
    // The shared singleton. Its checks keep no state from one case to the next.
    auto classify = QZSwitchClassify::shareInstance();

    LogCapture log;
    const bool valid = classify->checkParam(*config);
    EXPECT_EQ(valid, !c.message.has_value());
    EXPECT_EQ(classify->firstInvalidParameter(*config), c.message);
    const auto errors = log.messages(TRVLogFlagError);
    if (c.message) {
        EXPECT_EQ(errors, std::vector<std::string>{*c.message});
    } else {
        EXPECT_TRUE(errors.empty());
    }
}

// Texts reused by several cases, including the cases that check which rule is reported first.
const char* kFps = "视频帧率参数不合法";
const char* kBitrate = "视频码率参数不合法";
const char* kQuality = "视频分辨率参数不合法";
const char* kSampleRate = "音频采样率参数不合法";

// Accepted ranges shown by the boundary rows: encoder type 0 to 3, FLV and RTMP formats, fps 1 to
// 60, video bitrate 0 to 10,000,000 inclusive, quality 0 to 5, camera 0 or 1, orientation 0 to 3,
// filter 0 to 4. Stream types 3 and -1 and render mode 2 are refused, as are the audio
// alternatives 48000, 2 channels, 1024 and 128000.
INSTANTIATE_TEST_SUITE_P(
    Rules, CheckParamTest,
    testing::Values(
        CheckCase{"Defaults", [](Config&) {}, std::nullopt},
        CheckCase{"HardwareAtMost3", [](Config& c) { c.eHaraWareEncType = 3; }, std::nullopt},
        CheckCase{"Hardware4", [](Config& c) { c.eHaraWareEncType = 4; }, "推流编码参数不合法"},
        CheckCase{"HardwareNegative", [](Config& c) { c.eHaraWareEncType = -1; }, "推流编码参数不合法"},
        CheckCase{"StreamType3", [](Config& c) { c.eOutStreamType = QZOutputStreamType(3); }, "推流类型参数不合法"},
        CheckCase{"StreamTypeNegative", [](Config& c) { c.eOutStreamType = QZOutputStreamType(-1); },
                  "推流类型参数不合法"},
        CheckCase{"FormatFlv", [](Config& c) { c.eOutFormatType = QZ_OUT_FMT_FLV; }, std::nullopt},
        CheckCase{"Format2", [](Config& c) { c.eOutFormatType = QZOutputFormatType(2); }, "推流协议参数不合法"},
        CheckCase{"Fps0", [](Config& c) { c.sQZVideoParaCtx->fps = 0; }, kFps},
        CheckCase{"Fps1", [](Config& c) { c.sQZVideoParaCtx->fps = 1; }, std::nullopt},
        CheckCase{"Fps60", [](Config& c) { c.sQZVideoParaCtx->fps = 60; }, std::nullopt},
        CheckCase{"Fps61", [](Config& c) { c.sQZVideoParaCtx->fps = 61; }, kFps},
        CheckCase{"FpsNegative", [](Config& c) { c.sQZVideoParaCtx->fps = -1; }, kFps},
        CheckCase{"Bitrate0", [](Config& c) { c.sQZVideoParaCtx->bitrate = 0; }, std::nullopt},
        CheckCase{"Bitrate10M", [](Config& c) { c.sQZVideoParaCtx->bitrate = 10000000; }, std::nullopt},
        CheckCase{"BitrateAbove10M", [](Config& c) { c.sQZVideoParaCtx->bitrate = 10000001; }, kBitrate},
        CheckCase{"BitrateNegative", [](Config& c) { c.sQZVideoParaCtx->bitrate = -1; }, kBitrate},
        CheckCase{"Quality5", [](Config& c) { c.sQZVideoParaCtx->videoStreamingQuality = 5; }, std::nullopt},
        CheckCase{"Quality6", [](Config& c) { c.sQZVideoParaCtx->videoStreamingQuality = 6; }, kQuality},
        CheckCase{"QualityNegative", [](Config& c) { c.sQZVideoParaCtx->videoStreamingQuality = -1; }, kQuality},
        CheckCase{"CameraBack", [](Config& c) { c.sQZVideoParaCtx->cameraPosition = 0; }, std::nullopt},
        CheckCase{"Camera2", [](Config& c) { c.sQZVideoParaCtx->cameraPosition = 2; }, "视频摄像头类型参数不合法"},
        CheckCase{"Orientation3", [](Config& c) { c.sQZVideoParaCtx->interfaceOrientation = 3; }, std::nullopt},
        CheckCase{"Orientation4", [](Config& c) { c.sQZVideoParaCtx->interfaceOrientation = 4; },
                  "视频摄像头采集方向参数不合法"},
        CheckCase{"RenderMode2", [](Config& c) { c.sQZVideoParaCtx->videoRenderMode = 2; }, "视频显示模式参数不合法"},
        CheckCase{"Filter4", [](Config& c) { c.sQZVideoParaCtx->filterType = 4; }, std::nullopt},
        CheckCase{"Filter5", [](Config& c) { c.sQZVideoParaCtx->filterType = 5; }, "视频滤镜类型参数不合法"},
        CheckCase{"SampleRate48000", [](Config& c) { c.sQZAudioParaCtx->samplerate = 48000; }, kSampleRate},
        CheckCase{"SampleRateInVideoOnlyPush",
                  [](Config& c) {
                      // A video-only push still checks the audio sample rate: the stream type does
                      // not skip the audio rules.
                      c.eOutStreamType = QZ_HAVE_VIDEO;
                      c.sQZAudioParaCtx->samplerate = 48000;
                  },
                  kSampleRate},
        CheckCase{"VideoRulesInAudioOnlyPush",
                  [](Config& c) {
                      // An audio-only push likewise still checks the video frame rate.
                      c.eOutStreamType = QZ_HAVE_AUDIO;
                      c.sQZVideoParaCtx->fps = 61;
                  },
                  kFps},
        CheckCase{"Channels2", [](Config& c) { c.sQZAudioParaCtx->numOfChannels = 2; }, "音频采集通道数参数不合法"},
        CheckCase{"FrameSize1024", [](Config& c) { c.sQZAudioParaCtx->frameSize = 1024; }, "音频帧长参数不合法"},
        CheckCase{"AudioBitrate128k", [](Config& c) { c.sQZAudioParaCtx->bitrate = 128000; }, "音频码率参数不合法"},
        // Several rules broken: only the first in the check's order is reported.
        CheckCase{"FpsAndSampleRate",
                  [](Config& c) {
                      // The frame rate is checked before the audio sample rate.
                      c.sQZVideoParaCtx->fps = 61;
                      c.sQZAudioParaCtx->samplerate = 48000;
                  },
                  kFps},
        CheckCase{"EverythingBroken",
                  [](Config& c) {
                      // With encoder type, stream type, video bitrate and audio bitrate all wrong,
                      // only the encoder-type rule is reported.
                      c.eHaraWareEncType = 9;
                      c.eOutStreamType = QZOutputStreamType(9);
                      c.sQZVideoParaCtx->bitrate = -5;
                      c.sQZAudioParaCtx->bitrate = 1;
                  },
                  "推流编码参数不合法"},
        CheckCase{"BitrateBeforeQuality",
                  [](Config& c) {
                      // The video bitrate is checked before the quality level.
                      c.sQZVideoParaCtx->bitrate = 10000001;
                      c.sQZVideoParaCtx->videoStreamingQuality = 6;
                  },
                  kBitrate},
        // A missing sub-configuration fails at its first rule instead of being dereferenced later.
        CheckCase{"NoVideoConfiguration", [](Config& c) { c.sQZVideoParaCtx.reset(); }, kFps},
        CheckCase{"NoAudioConfiguration", [](Config& c) { c.sQZAudioParaCtx.reset(); }, kSampleRate}),
    [](const testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// Preset 7 passes with 15 fps, a bitrate of 2,000,000 and level 5, all inside the ranges; presets
// 8 and 1000 become preset 3 and pass as well.
TEST(CheckParam, Preset7PassesAndLargePresetsCheckAsPreset3) {
    auto classify = QZSwitchClassify::shareInstance();
    for (uint64_t preset : {0ull, 7ull, 8ull, 1000ull}) {
        auto config = defaultConfig();
        config->sQZVideoParaCtx = QZVideoParaCtxConfiguration::defaultVideoConfiguration(preset);
        EXPECT_TRUE(classify->checkParam(*config)) << preset;
    }
}

// ---- configuration log ----

TEST(ConfigurationLog, ListsEveryParameterInOrderWithNames) {
    // isOutputRGB is set to true so its line reads 1, which tells it apart from the default 0.
    auto config = defaultConfig();
    config->sQZVideoParaCtx->isOutputRGB = true;
    const std::string text = QZSwitchClassify::shareInstance()->configurationLog(*config);

    // Enum fields are printed by name and booleans as 1 or 0. "bitrate = " appears twice, once for
    // video and once for audio; only the ordered search below tells the two apart.
    const std::vector<std::string> expectedInOrder = {
        "直播推流参数设置:===>{",
        "eHaraWareEncType = QZ_HRD_AV",
        "eOutStreamType = QZ_HAVE_AV",
        "eOutFormatType = QZ_OUT_FMT_RTMP",
        "QZVideoParaCtx",
        "fps = 20",
        "bitrate = 500000",
        "videoStreamingQuality = QZ_VIDEO_QUALITY_HIGH",
        "cameraPosition = QZ_CAMERA_POSITION_FRONT",
        "interfaceOrientation = QZ_CAMERA_ORIENTATION_PORTRAIT",
        "videoRenderMode = QZ_VIDEO_RENDER_MODE_SCALE_16x9",
        "filterType = QZ_GPUIMAGE_ZIRAN",
        "isCameraFlashEnabled = 1",
        "isCameraZoomPinchGestureOn = 1",
        "isVideoWaterMarkEnabled = 1",
        "isVideoFilterOn = 1",
        "isQosOn = 1",
        "isFrontCameraMirroredPreView = 1",
        "isFrontCameraMirroredCode = 0",
        "isOutputRGB = 1",
        "isUseExternalCapture = 0",
        "QZAudioParaCtx",
        "samplerate = 44100",
        "numOfChannels = 1",
        "frameSize = 2048",
        "bitrate = 64000",
        "isUseAudioPreProcess = 1",
        "uploadLog = 1",
        "}<===",
    };
    // pos moves past each match, so every piece must come after the one before it; on failure the
    // whole text is printed.
    size_t pos = 0;
    for (const auto& piece : expectedInOrder) {
        const size_t found = text.find(piece, pos);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece << "\n" << text;
        pos = found + piece.size();
    }
    // rfind with start position 0 can only match at the beginning, so this checks that the text
    // starts with the header.
    EXPECT_EQ(text.rfind("直播推流参数设置:===>{", 0), 0u);
    EXPECT_EQ(text.substr(text.size() - 5), "}<===");
}

// LogOutToConsole writes the configurationLog text as exactly one info-flag line and no error-flag
// lines.
TEST(ConfigurationLog, IsWrittenAsOneInformationLine) {
    auto config = defaultConfig();
    auto classify = QZSwitchClassify::shareInstance();
    LogCapture log;
    classify->LogOutToConsole(*config);
    EXPECT_EQ(log.messages(TRVLogFlagInfo), std::vector<std::string>{classify->configurationLog(*config)});
    EXPECT_TRUE(log.messages(TRVLogFlagError).empty());
}

// ---- names and display texts ----

TEST(NameTables, NameEveryValueThatPassesTheCheck) {
    // Values that pass the check map to their enum names; the defaults already shown in the
    // configuration log are not repeated here.
    auto c = QZSwitchClassify::shareInstance();
    EXPECT_EQ(c->Log_eHaraWareEncType(0), "QZ_HRD_NO");
    EXPECT_EQ(c->Log_eHaraWareEncType(1), "QZ_HRD_AUDIO");
    EXPECT_EQ(c->Log_eHaraWareEncType(2), "QZ_HRD_VIDEO");
    EXPECT_EQ(c->Log_eOutStreamType(0), "QZ_HAVE_AUDIO");
    EXPECT_EQ(c->Log_eOutStreamType(1), "QZ_HAVE_VIDEO");
    EXPECT_EQ(c->Log_eOutFormatType(0), "QZ_OUT_FMT_FLV");
    EXPECT_EQ(c->Log_videoStreamingQuality(0), "QZ_VIDEO_QUALITY_LOW");
    EXPECT_EQ(c->Log_videoStreamingQuality(1), "QZ_VIDEO_QUALITY_MEDIUM");
    EXPECT_EQ(c->Log_videoStreamingQuality(3), "QZ_VIDEO_QUALITY_SUPER");
    EXPECT_EQ(c->Log_videoStreamingQuality(4), "QZ_VIDEO_QUALITY_SUPER_HIGH");
    EXPECT_EQ(c->Log_videoStreamingQuality(5), "QZ_VIDEO_QUALITY_SUPER_SUPER_HIGH");
    EXPECT_EQ(c->Log_cameraPosition(0), "QZ_CAMERA_POSITION_BACK");
    EXPECT_EQ(c->Log_interfaceOrientation(1), "QZ_CAMERA_ORIENTATION_UPDOWN");
    EXPECT_EQ(c->Log_interfaceOrientation(2), "QZ_CAMERA_ORIENTATION_RIGHT");
    EXPECT_EQ(c->Log_interfaceOrientation(3), "QZ_CAMERA_ORIENTATION_LEFT");
    EXPECT_EQ(c->Log_videoRenderMode(0), "QZ_VIDEO_RENDER_MODE_SCALE_NONE");
    EXPECT_EQ(c->Log_filterType(0), "QZ_GPUIMAGE_NORMAL");
    EXPECT_EQ(c->Log_filterType(1), "QZ_GPUIMAGE_SEPIA");
    EXPECT_EQ(c->Log_filterType(3), "QZ_GPUIMAGE_MEIYAN1");
    EXPECT_EQ(c->Log_filterType(4), "QZ_GPUIMAGE_MEIYAN2");
    // Out of the table (never logged after a passed check): the number, not a crash.
    EXPECT_EQ(c->Log_filterType(-7), "-7");
    // Stream type 3 fails the check, and its name comes back as the plain number.
    EXPECT_EQ(c->Log_eOutStreamType(3), "3");
}

// Camera 0 gives one text and every other value, such as 5, the other. Filter -1 gives the same
// text as 0. Log levels that are not a single listed bit, such as 3 and -1, give the same text as
// level 2.
TEST(DisplayTexts, CameraFilterAndLogLevel) {
    auto c = QZSwitchClassify::shareInstance();
    EXPECT_EQ(c->switchCamera(0), "后置摄像头");
    EXPECT_EQ(c->switchCamera(1), "前置摄像头");
    EXPECT_EQ(c->switchCamera(5), "前置摄像头");
    EXPECT_EQ(c->filterType(0), "无滤镜");
    EXPECT_EQ(c->filterType(1), "黑白");
    EXPECT_EQ(c->filterType(2), "自然");
    EXPECT_EQ(c->filterType(3), "粉嫩");
    EXPECT_EQ(c->filterType(4), "怀旧");
    EXPECT_EQ(c->filterType(-1), "无滤镜");
    const std::vector<std::pair<int32_t, std::string>> levels = {
        {0, "不输出日志"}, {1, "输出Error"}, {2, "输出Warning"}, {4, "输出Info"},  {8, "输出Debug"},
        {16, "输出详细"},  {32, "输出保留"}, {3, "输出Warning"}, {-1, "输出Warning"}};
    for (const auto& [level, text] : levels) EXPECT_EQ(c->fileLogLevel(level), text) << level;
}

// ---- conversions ----

TEST(VideoModuleConversion, CopiesEveryFieldAndRaisesTheQualityByOne) {
    // Every field is set away from its preset default, so a field read from the wrong source shows
    // up as a mismatch.
    QZVideoParaCtxConfiguration v;
    v.fps = 25;
    v.bitrate = 700000;
    // Level 3 (SUPER in the name table) is expected to come out as TRVVideoStreamingQualityHigh.
    v.videoStreamingQuality = QZ_VIDEO_QUALITY_SUPER;
    v.cameraPosition = QZ_CAMERA_POSITION_BACK;
    v.interfaceOrientation = QZ_CAMERA_ORIENTATION_LEFT;
    v.videoRenderMode = QZ_VIDEO_RENDER_MODE_SCALE_NONE;
    v.filterType = QZ_GPUIMAGE_MEIYAN2;
    v.isCameraFlashEnabled = false;
    v.isCameraZoomPinchGestureOn = false;
    v.isVideoFilterOn = false;
    v.isVideoWaterMarkEnabled = false;
    v.isFrontCameraMirroredPreView = false;
    v.isFrontCameraMirroredCode = true;
    v.isOutputRGB = true;
    v.isUseExternalCapture = true;

    auto m = QZSwitchClassify::shareInstance()->videoParaCtxToVideoModuleCtx(v);
    ASSERT_NE(m, nullptr);
    // isOutputRGB true gives RGB output; the preset test below shows that false gives YUV_420F.
    EXPECT_EQ(m->videoOutputMode(), TRVVideoOutputModeRGB);
    EXPECT_EQ(m->videoFps(), 25u);
    EXPECT_EQ(m->videoStreamingQuality(), TRVVideoStreamingQualityHigh);
    EXPECT_EQ(m->videoCameraPosition(), TRVVideoCameraPositionBack);
    EXPECT_EQ(m->videoCameraOrientation(), TRVVideoCameraOrientationLeft);
    // Render mode SCALE_NONE becomes scale mode 0; the 16x9 preset below becomes 1.
    EXPECT_EQ(m->scaleMode(), 0);
    EXPECT_EQ(m->filterType(), 4);
    EXPECT_FALSE(m->isFlashOn());
    EXPECT_FALSE(m->isZoomGestureOn());
    EXPECT_FALSE(m->isSupportedFilter());
    EXPECT_FALSE(m->isSupportedWaterMask());
    EXPECT_FALSE(m->isFrontPreViewMirroredOn());
    EXPECT_TRUE(m->isFrontCodeMirroredOn());
    // Both manual-focus settings are expected to be off, although no source field sets them.
    EXPECT_FALSE(m->isSupportedManualFocusFrame());
    EXPECT_FALSE(m->isSupportedManualFocus());
    // isUseExternalCapture true selects external input; false selects camera input.
    EXPECT_EQ(m->inputType(), TRVVideoInputTypeExternal);
    // A shader type of 1 is expected, with no source field behind it.
    EXPECT_EQ(m->shaderType(), 1);
    // Fields the conversion does not touch keep the module's defaults.
    EXPECT_EQ(m->videoCaptureMode(), TRVVideoCaptureModeDataOutput);
    EXPECT_DOUBLE_EQ(m->zoomScale(), 1.0);
    EXPECT_TRUE(m->isSupportedAutoFocus());
    EXPECT_TRUE(m->isSupportedPreProcessor());
    EXPECT_FALSE(m->isSupportedExternalPreProcessor());
    EXPECT_FALSE(m->isCaptureScreen());
    EXPECT_EQ(m->fillMode(), 2);
    EXPECT_EQ(m->renderType(), 0);
    EXPECT_EQ(m->cropRect(), CGRectZero);
    EXPECT_EQ(m->delegate(), nullptr);
}

// With preset 7, level 5 becomes SuperHigh, the default ZIRAN filter arrives as 2, and camera
// capture is used.
TEST(VideoModuleConversion, DefaultPresetGivesYuvCameraInput) {
    auto v = QZVideoParaCtxConfiguration::defaultVideoConfiguration(7);
    auto m = QZSwitchClassify::shareInstance()->videoParaCtxToVideoModuleCtx(*v);
    EXPECT_EQ(m->videoOutputMode(), TRVVideoOutputModeYUV_420F);
    EXPECT_EQ(m->videoFps(), 15u);
    EXPECT_EQ(m->videoStreamingQuality(), TRVVideoStreamingQualitySuperHigh);
    EXPECT_EQ(m->videoCameraPosition(), TRVVideoCameraPositionFront);
    EXPECT_EQ(m->scaleMode(), 1);
    EXPECT_EQ(m->filterType(), 2);
    EXPECT_TRUE(m->isFlashOn());
    EXPECT_TRUE(m->isSupportedFilter());
    EXPECT_TRUE(m->isFrontPreViewMirroredOn());
    EXPECT_FALSE(m->isFrontCodeMirroredOn());
    EXPECT_EQ(m->inputType(), TRVVideoInputTypeCamera);
}

// The sample rate is copied into both the capture and the playback rate. The session category, the
// options value 5, the mode and the session flags are expected to be the same whatever the input.
TEST(AudioModuleConversion, CarriesRateAndPreProcessAndSetsTheSessionPolicy) {
    QZAudioParaCtxConfiguration a;
    a.samplerate = 22050;
    a.numOfChannels = 2;
    a.frameSize = 1024;
    a.bitrate = 96000;
    a.isUseAudioPreProcess = true;
    auto m = QZSwitchClassify::shareInstance()->audioParaCtxToAudioModuleCtx(a);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->captureSampleRate(), 22050);
    EXPECT_EQ(m->playbackSampleRate(), 22050);
    EXPECT_FALSE(m->isMuted());
    EXPECT_TRUE(m->isUseAudioPreProcess());
    EXPECT_EQ(m->category(), std::optional<std::string>("AVAudioSessionCategoryPlayAndRecord"));
    EXPECT_EQ(m->options(), 5u);
    EXPECT_EQ(m->mode(), std::optional<std::string>("AVAudioSessionModeDefault"));
    EXPECT_TRUE(m->isStartAudioCapture());
    EXPECT_FALSE(m->disEnableAudioSessionConfigration());
    EXPECT_TRUE(m->disableDeactivateAudioSession());
    // Not carried over: the channel count stays the context's own.
    EXPECT_EQ(m->audioCaptureChannel(), 1);
    EXPECT_TRUE(m->audioCaptureOpen());
    EXPECT_FALSE(m->originalCategory().has_value());

    // A second conversion shows that the pre-process flag follows the input in both directions.
    a.isUseAudioPreProcess = false;
    EXPECT_FALSE(QZSwitchClassify::shareInstance()->audioParaCtxToAudioModuleCtx(a)->isUseAudioPreProcess());
}

// ---- quality tables ----

struct LevelToSize {
    // Inputs (level, orientation, render mode) and the picture size expected for them.
    int32_t level, orientation, renderMode;
    CGSize size;
};

TEST(QualityTables, LevelToSize) {
    // Orientations 0 and 1 give portrait sizes; 2, 3 and -5 give landscape. At levels 0 to 2,
    // render mode 1 picks the 16:9 size and 0 the other (352x198 or 352x288). Level 3 gives
    // 540x960 even with render mode 0. Levels 9 and -1 fall back to level 0's sizes.
    const std::vector<LevelToSize> rows = {
        {1, 0, 1, {270, 480}},   {2, 3, 0, {640, 480}},   {0, 2, 1, {352, 198}},   {0, 2, 0, {352, 288}},
        {2, 2, 1, {640, 360}},   {3, 1, 0, {540, 960}},   {4, 2, 7, {1280, 720}},  {5, 0, 1, {1080, 1920}},
        {9, 2, 0, {352, 288}},   {-1, 0, 0, {288, 352}},  {9, 3, 1, {352, 198}},   {1, -5, 0, {480, 360}},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(QZSwitchClassify::videoStreamingQualityConvertSize(r.level, r.orientation, r.renderMode), r.size)
            << r.level << " " << r.orientation << " " << r.renderMode;
    }
}

// The reverse lookup: a size that matches no entry for the given orientation and render mode gives
// 0. Examples: 1000x1000, negative or huge sizes, 640x360 with render mode 0, and the landscape
// 480x270 under portrait orientation 0. Render mode 5 matches like 1.
TEST(QualityTables, SizeToLevel) {
    struct Row {
        CGSize size;
        int32_t orientation, renderMode, level;
    };
    const std::vector<Row> rows = {
        {{640, 360}, 2, 1, 2},   {{640, 360}, 2, 0, 0},  {{1080, 1920}, 0, 0, 5}, {{1080, 1920}, 1, 1, 5},
        {{1000, 1000}, 2, 0, 0}, {{480, 360}, 3, 0, 1},  {{270, 480}, 0, 1, 1},   {{480, 270}, 0, 1, 0},
        {{480, 270}, 2, 5, 1},   {{960, 540}, 2, 0, 3},  {{-640, -480}, 2, 0, 0}, {{1e300, 1e300}, 2, 0, 0},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(QZSwitchClassify::videoSizeConvertStreamingQuality(r.size, r.orientation, r.renderMode), r.level)
            << r.size.width << "x" << r.size.height << " o" << r.orientation << " m" << r.renderMode;
    }
}

// The values follow the preset table: level 1 with render mode 1 gives 400000, and with render
// mode 0 or 2 gives 450000. Levels 4 and 5 run at 15 fps. Out-of-range levels 6 and -1 give preset
// 3's 20 fps and 500000.
TEST(QualityTables, DefaultRateAndBitrateByLevel) {
    auto c = QZSwitchClassify::shareInstance();
    struct Row {
        int32_t level, renderMode;
        int64_t fps, bitrate;
    };
    const std::vector<Row> rows = {
        {0, 0, 20, 300000},  {1, 1, 20, 400000},   {1, 0, 20, 450000},   {1, 2, 20, 450000},
        {2, 1, 20, 500000},  {2, 0, 20, 600000},   {3, 0, 20, 800000},   {4, 1, 15, 1200000},
        {5, 0, 15, 2000000}, {6, 1, 20, 500000},   {-1, 0, 20, 500000},
    };
    for (const auto& r : rows) {
        QZVideoParaCtxConfiguration v;
        v.videoStreamingQuality = r.level;
        v.videoRenderMode = r.renderMode;
        int calls = 0;
        // Counting the calls shows that the block runs exactly once per videoQuailty call.
        c->videoQuailty(v, [&](int64_t fps, int64_t bitrate) {
            ++calls;
            EXPECT_EQ(fps, r.fps) << r.level << "/" << r.renderMode;
            EXPECT_EQ(bitrate, r.bitrate) << r.level << "/" << r.renderMode;
        });
        EXPECT_EQ(calls, 1);
    }
    // An empty block is simply not called.
    c->videoQuailty(QZVideoParaCtxConfiguration{}, {});

    // videoStreamingQualityBitrate takes only the level, and returns the render-mode-1 values for
    // levels 1 and 2 (400000 and 500000).
    const std::vector<std::pair<int32_t, int64_t>> bitrates = {
        {0, 300000}, {1, 400000}, {2, 500000}, {3, 800000}, {4, 1200000}, {5, 2000000}, {6, 500000}, {-1, 500000}};
    for (const auto& [level, bitrate] : bitrates) EXPECT_EQ(c->videoStreamingQualityBitrate(level), bitrate) << level;
}

// ---- singleton ----

TEST(SwitchClassifySingleton, SameInstanceUntilDestroyed) {
    auto first = QZSwitchClassify::shareInstance();
    EXPECT_EQ(QZSwitchClassify::shareInstance(), first);
    // After destoryInstance, the next call builds a different instance, and later calls keep
    // returning that new one.
    QZSwitchClassify::destoryInstance();
    auto second = QZSwitchClassify::shareInstance();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(QZSwitchClassify::shareInstance(), second);
}

} // namespace
