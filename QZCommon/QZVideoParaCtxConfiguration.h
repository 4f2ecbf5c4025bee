#pragma once
// Video half of a push configuration, built from a preset. Plain values read by the facade, the
// video pipeline and (after conversion) the video module.

#include <cstdint>
#include <memory>

// Quality levels of the facade; the video module numbers the same sizes one higher.
enum QZVideoStreamingQuality : int32_t {
    QZ_VIDEO_QUALITY_LOW = 0,              // 352x288
    QZ_VIDEO_QUALITY_MEDIUM = 1,           // 480x360
    QZ_VIDEO_QUALITY_HIGH = 2,             // 640x480
    QZ_VIDEO_QUALITY_SUPER = 3,            // 960x540
    QZ_VIDEO_QUALITY_SUPER_HIGH = 4,       // 1280x720
    QZ_VIDEO_QUALITY_SUPER_SUPER_HIGH = 5, // 1920x1080
};

enum QZCameraPosition : int32_t {
    QZ_CAMERA_POSITION_BACK = 0,
    QZ_CAMERA_POSITION_FRONT = 1,
};

enum QZCameraOrientation : int32_t {
    QZ_CAMERA_ORIENTATION_PORTRAIT = 0,
    QZ_CAMERA_ORIENTATION_UPDOWN = 1,
    QZ_CAMERA_ORIENTATION_RIGHT = 2,
    QZ_CAMERA_ORIENTATION_LEFT = 3,
};

enum QZVideoRenderMode : int32_t {
    QZ_VIDEO_RENDER_MODE_SCALE_NONE = 0,
    QZ_VIDEO_RENDER_MODE_SCALE_16x9 = 1,
};

enum QZGPUImageFilterType : int32_t {
    QZ_GPUIMAGE_NORMAL = 0,
    QZ_GPUIMAGE_SEPIA = 1,
    QZ_GPUIMAGE_ZIRAN = 2,
    QZ_GPUIMAGE_MEIYAN1 = 3,
    QZ_GPUIMAGE_MEIYAN2 = 4,
};

class QZVideoParaCtxConfiguration {
public:
    // Presets 0 to 7 fix frame rate, bit rate, quality level and render mode; any other number
    // gives preset 3.
    static std::shared_ptr<QZVideoParaCtxConfiguration> defaultVideoConfiguration(uint64_t preset);

    int64_t fps = 0;
    int64_t bitrate = 0;                       // bits per second
    int32_t videoStreamingQuality = 0;         // QZVideoStreamingQuality
    int32_t cameraPosition = 0;                // QZCameraPosition
    int32_t interfaceOrientation = 0;          // QZCameraOrientation
    int32_t videoRenderMode = 0;               // QZVideoRenderMode
    bool isCameraFlashEnabled = false;
    bool isCameraZoomPinchGestureOn = false;
    bool isFrontCameraMirroredPreView = false;
    bool isFrontCameraMirroredCode = false;
    bool isVideoFilterOn = false;
    int32_t filterType = 0;                    // QZGPUImageFilterType
    bool isVideoWaterMarkEnabled = false;
    bool isQosOn = false;                      // when off the engine opens with qos_type 0
    int32_t sceneType = 0;                     // read by the encoder parameter builder only
    bool isOutputRGB = false;                  // BGRA from the video module instead of YUV
    bool isUseExternalCapture = false;         // the application feeds sample buffers
    bool isUseHwBFrame = false;
};
