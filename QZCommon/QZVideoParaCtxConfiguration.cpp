/*
 * Builds a video configuration from a fixed table of eight presets. The preset index chooses frame
 * rate, bit rate, quality level and render mode, and every other field gets the same default
 * whatever the preset.
 */
#include "QZCommon/QZVideoParaCtxConfiguration.h"

#include <array>

namespace {

struct VideoPreset {
    int64_t fps;
    int64_t bitrate;
    int32_t quality;
    int32_t renderMode;
};

// Presets 0 to 5 run at 20 fps and 6 to 7 at 15 fps, while the bit rate rises with the index from
// 300000 to 2000000. Medium and high each appear twice, once for each render mode.
constexpr std::array<VideoPreset, 8> kPresets{{
    {20, 300000, QZ_VIDEO_QUALITY_LOW, QZ_VIDEO_RENDER_MODE_SCALE_16x9},
    {20, 400000, QZ_VIDEO_QUALITY_MEDIUM, QZ_VIDEO_RENDER_MODE_SCALE_16x9},
    {20, 450000, QZ_VIDEO_QUALITY_MEDIUM, QZ_VIDEO_RENDER_MODE_SCALE_NONE},
    {20, 500000, QZ_VIDEO_QUALITY_HIGH, QZ_VIDEO_RENDER_MODE_SCALE_16x9},
    {20, 600000, QZ_VIDEO_QUALITY_HIGH, QZ_VIDEO_RENDER_MODE_SCALE_NONE},
    {20, 800000, QZ_VIDEO_QUALITY_SUPER, QZ_VIDEO_RENDER_MODE_SCALE_16x9},
    {15, 1200000, QZ_VIDEO_QUALITY_SUPER_HIGH, QZ_VIDEO_RENDER_MODE_SCALE_16x9},
    {15, 2000000, QZ_VIDEO_QUALITY_SUPER_SUPER_HIGH, QZ_VIDEO_RENDER_MODE_SCALE_16x9},
}};

constexpr uint64_t kFallbackPreset = 3;

} // namespace

std::shared_ptr<QZVideoParaCtxConfiguration> QZVideoParaCtxConfiguration::defaultVideoConfiguration(uint64_t preset) {
    // An index of 8 or more falls back to preset 3 (20 fps, 500000, high, 16x9); the test also
    // keeps the array access in range.
    const VideoPreset& p = kPresets[preset < kPresets.size() ? preset : kFallbackPreset];
    auto config = std::make_shared<QZVideoParaCtxConfiguration>();
    config->fps = p.fps;
    config->bitrate = p.bitrate;
    config->videoStreamingQuality = p.quality;
    config->videoRenderMode = p.renderMode;
    config->cameraPosition = QZ_CAMERA_POSITION_FRONT;
    config->interfaceOrientation = QZ_CAMERA_ORIENTATION_PORTRAIT;
    config->isCameraFlashEnabled = true;
    config->isCameraZoomPinchGestureOn = true;
    config->isFrontCameraMirroredPreView = true;
    config->isFrontCameraMirroredCode = false;
    config->isVideoFilterOn = true;
    config->filterType = QZ_GPUIMAGE_ZIRAN;
    config->isVideoWaterMarkEnabled = true;
    config->isQosOn = true;
    config->sceneType = 1;
    config->isOutputRGB = false;
    config->isUseExternalCapture = false;
    config->isUseHwBFrame = true;
    return config;
}
