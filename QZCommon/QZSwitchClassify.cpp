/*
 * Validates, prints and translates a push configuration. firstInvalidParameter walks a fixed list
 * of rules and returns the message of the first one broken, which checkParam logs.
 * configurationLog renders every field, naming enumeration values from the tables below. The
 * converters copy the facade's video and audio settings onto the capture modules' contexts, map
 * quality levels to frame sizes (swapped for portrait) and back, and give each level its frame
 * rate and bitrate. Apart from the singleton accessors, each method shown works only from its
 * arguments and the constant tables here.
 */
#include "QZCommon/QZSwitchClassify.h"
#include "Platform/Dispatch/DispatchSingleton.h"

#include <array>
#include <mutex>
#include <sstream>

#include "Audio/TRVAudioModule/TRVAudioModuleParamContext.h"
#include "Platform/Dispatch/Dispatch.h"
#include "QZCommon/QZLiveStreamingParaCtxConfiguration.h"
#include "TRVBasicModuleFramework/TRVLogger.h"
#include "Video/VideoModule/TRVVideoModule/TRVVideoModuleParaCtx.h"

namespace {

// Audio session values as the platform names them.
constexpr const char* kAudioSessionCategoryPlayAndRecord = "AVAudioSessionCategoryPlayAndRecord";
constexpr const char* kAudioSessionModeDefault = "AVAudioSessionModeDefault";
// Mix with others (1) and allow Bluetooth (4).
constexpr uint64_t kAudioSessionOptionsMixAndBluetooth = 5;

// Enumerations are checked as unsigned numbers so that a negative value fails its rule.
bool enumAtMost(int32_t value, uint32_t max) { return static_cast<uint32_t>(value) <= max; }

// Looks up an enumeration value's name by index. A negative or too-large value prints as its
// number, so nameOf(kFormatNames, 5) gives "5".
template <size_t N>
std::string nameOf(const std::array<const char*, N>& names, int32_t value) {
    if (value >= 0 && static_cast<size_t>(value) < N) return names[static_cast<size_t>(value)];
    return std::to_string(value);
}

// Each name table is indexed by the enumeration's value, so its entries must stay in the
// enumeration's order.
constexpr std::array<const char*, 4> kHardwareNames{"QZ_HRD_NO", "QZ_HRD_AUDIO", "QZ_HRD_VIDEO", "QZ_HRD_AV"};
constexpr std::array<const char*, 3> kStreamTypeNames{"QZ_HAVE_AUDIO", "QZ_HAVE_VIDEO", "QZ_HAVE_AV"};
constexpr std::array<const char*, 2> kFormatNames{"QZ_OUT_FMT_FLV", "QZ_OUT_FMT_RTMP"};
constexpr std::array<const char*, 6> kQualityNames{
    "QZ_VIDEO_QUALITY_LOW",   "QZ_VIDEO_QUALITY_MEDIUM",     "QZ_VIDEO_QUALITY_HIGH",
    "QZ_VIDEO_QUALITY_SUPER", "QZ_VIDEO_QUALITY_SUPER_HIGH", "QZ_VIDEO_QUALITY_SUPER_SUPER_HIGH"};
constexpr std::array<const char*, 2> kPositionNames{"QZ_CAMERA_POSITION_BACK", "QZ_CAMERA_POSITION_FRONT"};
constexpr std::array<const char*, 4> kOrientationNames{
    "QZ_CAMERA_ORIENTATION_PORTRAIT", "QZ_CAMERA_ORIENTATION_UPDOWN", "QZ_CAMERA_ORIENTATION_RIGHT",
    "QZ_CAMERA_ORIENTATION_LEFT"};
constexpr std::array<const char*, 2> kRenderModeNames{"QZ_VIDEO_RENDER_MODE_SCALE_NONE",
                                                      "QZ_VIDEO_RENDER_MODE_SCALE_16x9"};
// Has five filters, matching the parameter check's upper bound of 4.
constexpr std::array<const char*, 5> kFilterNames{"QZ_GPUIMAGE_NORMAL", "QZ_GPUIMAGE_SEPIA", "QZ_GPUIMAGE_ZIRAN",
                                                  "QZ_GPUIMAGE_MEIYAN1", "QZ_GPUIMAGE_MEIYAN2"};

// Landscape frame sizes of the facade's levels, without crop and cropped to 16:9.
constexpr std::array<CGSize, 6> kSizesScaleNone{{
    {352, 288}, {480, 360}, {640, 480}, {960, 540}, {1280, 720}, {1920, 1080}}};
// Each 16:9 height is the width times 9/16 (352 gives 198, 640 gives 360). The top three sizes are
// already 16:9 and equal the uncropped ones, so such a size maps to the same level in either
// table.
constexpr std::array<CGSize, 6> kSizes16x9{{
    {352, 198}, {480, 270}, {640, 360}, {960, 540}, {1280, 720}, {1920, 1080}}};

// Holds the level bitrates for videoStreamingQualityBitrate. They equal videoQuailty's 16:9
// figures, while videoQuailty gives MEDIUM and HIGH without crop 450000 and 600000.
constexpr std::array<int64_t, 6> kLevelBitrates{300000, 400000, 500000, 800000, 1200000, 2000000};
constexpr int64_t kFallbackBitrate = 500000;

// Any mode but SCALE_NONE, an out-of-range one included, uses the 16:9 table.
const std::array<CGSize, 6>& sizeTable(int32_t renderMode) {
    return renderMode == QZ_VIDEO_RENDER_MODE_SCALE_NONE ? kSizesScaleNone : kSizes16x9;
}

// The right and left orientations keep the landscape size.
bool isPortrait(int32_t orientation) {
    return orientation == QZ_CAMERA_ORIENTATION_PORTRAIT || orientation == QZ_CAMERA_ORIENTATION_UPDOWN;
}

// Portrait swaps the sides, so 640 x 360 becomes 360 x 640.
CGSize oriented(CGSize landscape, int32_t orientation) {
    return isPortrait(orientation) ? CGSizeMake(landscape.height, landscape.width) : landscape;
}

} // namespace

std::shared_ptr<QZSwitchClassify> QZSwitchClassify::shareInstance() {
    return DispatchSingleton<QZSwitchClassify>::shared([] { return std::make_shared<QZSwitchClassify>(Token{}); });
}

void QZSwitchClassify::destoryInstance() {
    DispatchSingleton<QZSwitchClassify>::reset();
}

// Rules run in a fixed order, and only the first failure is returned, as a message naming the
// parameter; nullopt means every rule holds. Enumeration checks compare as unsigned, so -1 becomes
// 4294967295 and fails "at most 3" just as 4 does.
std::optional<std::string> QZSwitchClassify::firstInvalidParameter(const QZLiveStreamingParaCtxConfiguration& config) const {
    if (!enumAtMost(config.eHaraWareEncType, 3)) return "推流编码参数不合法";
    if (!enumAtMost(config.eOutStreamType, 2)) return "推流类型参数不合法";
    if (!enumAtMost(config.eOutFormatType, 1)) return "推流协议参数不合法";

    // A missing sub-configuration fails at its first rule rather than later, where it would be read.
    const QZVideoParaCtxConfiguration* video = config.sQZVideoParaCtx.get();
    // A frame rate of 0 gives the encoders and the send loop no frame interval: the push never goes live.
    if (!video || video->fps < 1 || video->fps > 60) return "视频帧率参数不合法";
    // Zero is accepted; the range is 0 to 10,000,000 bits per second.
    if (video->bitrate < 0 || video->bitrate > 10000000) return "视频码率参数不合法";
    // Allows levels 0 to 5, one for each entry of the size and bitrate tables.
    if (!enumAtMost(video->videoStreamingQuality, 5)) return "视频分辨率参数不合法";
    if (!enumAtMost(video->cameraPosition, 1)) return "视频摄像头类型参数不合法";
    if (!enumAtMost(video->interfaceOrientation, 3)) return "视频摄像头采集方向参数不合法";
    if (!enumAtMost(video->videoRenderMode, 1)) return "视频显示模式参数不合法";
    if (!enumAtMost(video->filterType, 4)) return "视频滤镜类型参数不合法";

    const QZAudioParaCtxConfiguration* audio = config.sQZAudioParaCtx.get();
    // Each audio field has a single accepted value, the ones defaultAudioConfiguration sets. A
    // missing audio configuration is reported as a bad sample rate.
    if (!audio || audio->samplerate != 44100) return "音频采样率参数不合法";
    if (audio->numOfChannels != 1) return "音频采集通道数参数不合法";
    if (audio->frameSize != 2048) return "音频帧长参数不合法";
    if (audio->bitrate != 64000) return "音频码率参数不合法";
    return std::nullopt;
}

// Logs only the first failing rule, since later rules are never checked.
bool QZSwitchClassify::checkParam(const QZLiveStreamingParaCtxConfiguration& config) const {
    const auto failure = firstInvalidParameter(config);
    if (!failure) return true;
    QZLogError("%s", failure->c_str());
    return false;
}

// Builds one multi-line text for the whole configuration. Enumerations appear by name (unknown
// values as numbers), booleans as 0 or 1, and a missing sub-configuration as "none". Of the
// top-level flags, only uploadLog is printed.
std::string QZSwitchClassify::configurationLog(const QZLiveStreamingParaCtxConfiguration& config) const {
    std::ostringstream out;
    out << "直播推流参数设置:===>{\n";
    out << "eHaraWareEncType = " << Log_eHaraWareEncType(config.eHaraWareEncType) << "\n";
    out << "eOutStreamType = " << Log_eOutStreamType(config.eOutStreamType) << "\n";
    out << "eOutFormatType = " << Log_eOutFormatType(config.eOutFormatType) << "\n";
    if (const auto* v = config.sQZVideoParaCtx.get()) {
        out << "QZVideoParaCtx:\n";
        out << "    fps = " << v->fps << "\n";
        out << "    bitrate = " << v->bitrate << "\n";
        out << "    videoStreamingQuality = " << Log_videoStreamingQuality(v->videoStreamingQuality) << "\n";
        out << "    cameraPosition = " << Log_cameraPosition(v->cameraPosition) << "\n";
        out << "    interfaceOrientation = " << Log_interfaceOrientation(v->interfaceOrientation) << "\n";
        out << "    videoRenderMode = " << Log_videoRenderMode(v->videoRenderMode) << "\n";
        out << "    filterType = " << Log_filterType(v->filterType) << "\n";
        out << "    isCameraFlashEnabled = " << int(v->isCameraFlashEnabled) << "\n";
        out << "    isCameraZoomPinchGestureOn = " << int(v->isCameraZoomPinchGestureOn) << "\n";
        out << "    isVideoWaterMarkEnabled = " << int(v->isVideoWaterMarkEnabled) << "\n";
        out << "    isVideoFilterOn = " << int(v->isVideoFilterOn) << "\n";
        out << "    isQosOn = " << int(v->isQosOn) << "\n";
        out << "    isFrontCameraMirroredPreView = " << int(v->isFrontCameraMirroredPreView) << "\n";
        out << "    isFrontCameraMirroredCode = " << int(v->isFrontCameraMirroredCode) << "\n";
        out << "    isOutputRGB = " << int(v->isOutputRGB) << "\n";
        out << "    isUseExternalCapture = " << int(v->isUseExternalCapture) << "\n";
    } else {
        out << "QZVideoParaCtx: none\n";
    }
    if (const auto* a = config.sQZAudioParaCtx.get()) {
        out << "QZAudioParaCtx:\n";
        out << "    samplerate = " << a->samplerate << "\n";
        out << "    numOfChannels = " << a->numOfChannels << "\n";
        out << "    frameSize = " << a->frameSize << "\n";
        out << "    bitrate = " << a->bitrate << "\n";
        out << "    isUseAudioPreProcess = " << int(a->isUseAudioPreProcess) << "\n";
    } else {
        out << "QZAudioParaCtx: none\n";
    }
    out << "uploadLog = " << int(config.uploadLog) << "\n";
    out << "}<===";
    return out.str();
}

void QZSwitchClassify::LogOutToConsole(const QZLiveStreamingParaCtxConfiguration& config) const {
    QZLogInfo("%s", configurationLog(config).c_str());
}

std::string QZSwitchClassify::Log_eHaraWareEncType(int32_t value) const { return nameOf(kHardwareNames, value); }
std::string QZSwitchClassify::Log_eOutStreamType(int32_t value) const { return nameOf(kStreamTypeNames, value); }
std::string QZSwitchClassify::Log_eOutFormatType(int32_t value) const { return nameOf(kFormatNames, value); }
std::string QZSwitchClassify::Log_videoStreamingQuality(int32_t value) const { return nameOf(kQualityNames, value); }
std::string QZSwitchClassify::Log_cameraPosition(int32_t value) const { return nameOf(kPositionNames, value); }
std::string QZSwitchClassify::Log_interfaceOrientation(int32_t value) const {
    return nameOf(kOrientationNames, value);
}
std::string QZSwitchClassify::Log_videoRenderMode(int32_t value) const { return nameOf(kRenderModeNames, value); }
std::string QZSwitchClassify::Log_filterType(int32_t value) const { return nameOf(kFilterNames, value); }

// Every value other than BACK, an invalid one included, gets the front-camera label.
std::string QZSwitchClassify::switchCamera(int32_t position) const {
    return position == QZ_CAMERA_POSITION_BACK ? "后置摄像头" : "前置摄像头";
}

// 0 and every unknown value get the no-filter label.
std::string QZSwitchClassify::filterType(int32_t type) const {
    switch (type) {
    case 1: return "黑白";
    case 2: return "自然";
    case 3: return "粉嫩";
    case 4: return "怀旧";
    default: return "无滤镜";
    }
}

// Labels the levels 0, 1, 4, 8, 16 and 32; any other value, 2 for instance, is labelled Warning.
std::string QZSwitchClassify::fileLogLevel(int32_t level) const {
    switch (level) {
    case 0: return "不输出日志";
    case 1: return "输出Error";
    case 4: return "输出Info";
    case 8: return "输出Debug";
    case 16: return "输出详细";
    case 32: return "输出保留";
    default: return "输出Warning";
    }
}

// Starts from the module's defaults and overrides them from the facade configuration. The quality
// level is passed on plus one, so facade level 0 reaches the module as 1. The facade bitrate is
// not copied here, manual focus is always off, and the shader type is fixed at 1. fps lies in 1 to
// 60 once checkParam has passed.
std::shared_ptr<TRVVideoModuleParaCtx>
QZSwitchClassify::videoParaCtxToVideoModuleCtx(const QZVideoParaCtxConfiguration& video) const {
    auto ctx = TRVVideoModuleParaCtx::defaultVideoParaCtx();
    ctx->setVideoOutputMode(video.isOutputRGB ? TRVVideoOutputModeRGB : TRVVideoOutputModeYUV_420F);
    ctx->setVideoFps(static_cast<uint32_t>(video.fps));
    ctx->setVideoStreamingQuality(static_cast<int64_t>(video.videoStreamingQuality) + 1);
    ctx->setVideoCameraPosition(video.cameraPosition);
    ctx->setVideoCameraOrientation(video.interfaceOrientation);
    ctx->setScaleMode(video.videoRenderMode);
    ctx->setFilterType(video.filterType);
    ctx->setIsFlashOn(video.isCameraFlashEnabled);
    ctx->setIsZoomGestureOn(video.isCameraZoomPinchGestureOn);
    ctx->setIsSupportedFilter(video.isVideoFilterOn);
    ctx->setIsSupportedWaterMask(video.isVideoWaterMarkEnabled);
    ctx->setIsFrontPreViewMirroredOn(video.isFrontCameraMirroredPreView);
    ctx->setIsFrontCodeMirroredOn(video.isFrontCameraMirroredCode);
    ctx->setIsSupportedManualFocusFrame(false);
    ctx->setIsSupportedManualFocus(false);
    ctx->setInputType(video.isUseExternalCapture ? TRVVideoInputTypeExternal : TRVVideoInputTypeCamera);
    ctx->setShaderType(1);
    return ctx;
}

// Capture and playback share the one sample rate, while channels, frame size and bitrate are not
// carried over. The session is play-and-record with the mix and Bluetooth options, and capture
// starts unmuted.
std::shared_ptr<TRVAudioModuleParamContext>
QZSwitchClassify::audioParaCtxToAudioModuleCtx(const QZAudioParaCtxConfiguration& audio) const {
    auto ctx = std::make_shared<TRVAudioModuleParamContext>();
    ctx->setCaptureSampleRate(audio.samplerate);
    ctx->setPlaybackSampleRate(audio.samplerate);
    ctx->setIsMuted(false);
    ctx->setIsUseAudioPreProcess(audio.isUseAudioPreProcess);
    ctx->setCategory(kAudioSessionCategoryPlayAndRecord);
    ctx->setOptions(kAudioSessionOptionsMixAndBluetooth);
    ctx->setMode(kAudioSessionModeDefault);
    ctx->setIsStartAudioCapture(true);
    ctx->setDisEnableAudioSessionConfigration(false);
    ctx->setDisableDeactivateAudioSession(true);
    return ctx;
}

// Needs an exact match after the table size is oriented: 360 x 640 in portrait with the 16:9 crop
// finds level 2. A size that is in no row gives QZ_VIDEO_QUALITY_LOW.
int32_t QZSwitchClassify::videoSizeConvertStreamingQuality(CGSize size, int32_t orientation, int32_t renderMode) {
    const auto& table = sizeTable(renderMode);
    for (size_t level = 0; level < table.size(); ++level) {
        if (oriented(table[level], orientation) == size) return static_cast<int32_t>(level);
    }
    return QZ_VIDEO_QUALITY_LOW;
}

// An out-of-range level falls back to the level-0 size, so level 9 in landscape without crop gives
// 352 x 288.
CGSize QZSwitchClassify::videoStreamingQualityConvertSize(int32_t level, int32_t orientation, int32_t renderMode) {
    const auto& table = sizeTable(renderMode);
    const bool known = level >= 0 && static_cast<size_t>(level) < table.size();
    return oriented(table[known ? static_cast<size_t>(level) : 0], orientation);
}

// Calls the block once, on the calling thread, with the level's frame rate and bitrate: 15 fps for
// the two top levels and 20 otherwise. MEDIUM and HIGH get less bitrate with the 16:9 crop, and
// any mode value other than SCALE_16x9 takes the uncropped rates. An unknown level gets 20 fps at
// 500000.
void QZSwitchClassify::videoQuailty(const QZVideoParaCtxConfiguration& video,
                                    const std::function<void(int64_t fps, int64_t bitrate)>& block) const {
    if (!block) return;
    const bool wide = video.videoRenderMode == QZ_VIDEO_RENDER_MODE_SCALE_16x9;
    switch (video.videoStreamingQuality) {
    case QZ_VIDEO_QUALITY_LOW: block(20, 300000); break;
    case QZ_VIDEO_QUALITY_MEDIUM: block(20, wide ? 400000 : 450000); break;
    case QZ_VIDEO_QUALITY_HIGH: block(20, wide ? 500000 : 600000); break;
    case QZ_VIDEO_QUALITY_SUPER: block(20, 800000); break;
    case QZ_VIDEO_QUALITY_SUPER_HIGH: block(15, 1200000); break;
    case QZ_VIDEO_QUALITY_SUPER_SUPER_HIGH: block(15, 2000000); break;
    default: block(20, 500000); break;
    }
}

// Level 4 gives 1200000, and a level outside 0 to 5 gives the 500000 fallback.
int64_t QZSwitchClassify::videoStreamingQualityBitrate(int32_t level) const {
    if (level < 0 || static_cast<size_t>(level) >= kLevelBitrates.size()) return kFallbackBitrate;
    return kLevelBitrates[static_cast<size_t>(level)];
}
