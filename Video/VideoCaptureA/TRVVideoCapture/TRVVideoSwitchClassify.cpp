/*
 * Turns a capture parameter context into readable log text. Each enumeration value goes through
 * one of the Log_ name functions, and LogOutToConsole joins those names with the numeric and flag
 * fields into one block. The shared instance comes from a dispatch singleton: the factory creates
 * it on first use, destoryInstance drops it, and the next shareInstance call after that builds a
 * new one.
 */
#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoSwitchClassify.h"

#include <cstdio>

#include "Platform/Dispatch/DispatchSingleton.h"
#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoParaCtx.h"

std::shared_ptr<TRVVideoSwitchClassify> TRVVideoSwitchClassify::shareInstance() {
    return DispatchSingleton<TRVVideoSwitchClassify>::shared([] { return std::make_shared<TRVVideoSwitchClassify>(); });
}

void TRVVideoSwitchClassify::destoryInstance() { DispatchSingleton<TRVVideoSwitchClassify>::reset(); }

// Only 1 to 6 have their own names. Zero, negatives and anything above 6 all print as the SuperLOW
// name, so 4 gives the High name and 9 gives SuperLOW.
std::string TRVVideoSwitchClassify::Log_videoStreamingQuality(int64_t value) const {
    switch (value) {
    case 1: return "TRVVideoStreamingQualityLOW";
    case 2: return "TRVVideoStreamingQualityMEDIUM";
    case 3: return "TRVVideoStreamingQualityNormal";
    case 4: return "TRVVideoStreamingQualityHigh";
    case 5: return "TRVVideoStreamingQualitySuper";
    case 6: return "TRVVideoStreamingQualitySuperHigh";
    default: return "TRVVideoStreamingQualitySuperLOW";
    }
}

// Only 1 is logged as front. Every other value, including 0 and negatives, is logged as back.
std::string TRVVideoSwitchClassify::Log_cameraPosition(int64_t value) const {
    return value == 1 ? "TRVVideoCameraPositionFront" : "TRVVideoCameraPositionBack";
}

// Anything other than 1, 2 or 3 falls to the portrait name, so 0 and out-of-range values look the
// same in the log.
std::string TRVVideoSwitchClassify::Log_interfaceOrientation(int64_t value) const {
    switch (value) {
    case 1: return "TRVVideoCameraOrientationUpdown";
    case 2: return "TRVVideoCameraOrientationRight";
    case 3: return "TRVVideoCameraOrientationLeft";
    default: return "TRVVideoCameraOrientationPortrait";
    }
}

// 1 and 2 are the two YUV 4:2:0 names, and every other value prints as RGB.
std::string TRVVideoSwitchClassify::Log_videoOutputMode(int64_t value) const {
    switch (value) {
    case 1: return "TRVVideoOutputModeYUV_420F";
    case 2: return "TRVVideoOutputModeYUV_420V";
    default: return "TRVVideoOutputModeRGB";
    }
}

// 1 and 2 name photo and movie, and every other value prints as data output.
std::string TRVVideoSwitchClassify::Log_videoCaptureMode(int64_t value) const {
    switch (value) {
    case 1: return "TRVVideoCaptureModePhoto";
    case 2: return "TRVVideoCaptureModeMovie";
    default: return "TRVVideoCaptureModeDataOutput";
    }
}

std::string TRVVideoSwitchClassify::LogOutToConsole(const TRVVideoParaCtx& ctx) const {
    // The fifteen lines go into a fixed 1024-byte stack buffer. snprintf cuts off any longer
    // result and always terminates it, so the text returned is at most 1023 bytes.
    char text[1024];
    // Each Log_ call returns a temporary string whose c_str() stays valid until snprintf returns,
    // because temporaries live to the end of the full expression. Booleans are passed as 0 or 1
    // and fps is cast to int so that each argument matches its %d. zoomScale prints with %f's six
    // decimals.
    std::snprintf(text, sizeof(text),
                  "采集视频参数:===>{\n"
                  " videoFps = %d ,\n"
                  "   videoStreamingQuality = %s ,\n"
                  "   videoCameraPosition = %s ,\n"
                  "   videoCameraOrientation = %s ,\n"
                  "   videoOutputMode = %s ,\n"
                  "   videoCaptureMode = %s , \n"
                  "   isFlashOn = %d ,\n"
                  "  isZoomGestureOn = %d ,\n"
                  "   zoomScale = %f , \n"
                  "   isFrontPreViewMirroredOn = %d ,\n"
                  "   isFrontCodeMirroredOn = %d , \n"
                  "   isSupportedAutoFocus = %d ,\n"
                  "   isSupportedManualFocus = %d , \n"
                  "}<===",
                  static_cast<int>(ctx.videoFps()), Log_videoStreamingQuality(ctx.videoStreamingQuality()).c_str(),
                  Log_cameraPosition(ctx.videoCameraPosition()).c_str(),
                  Log_interfaceOrientation(ctx.videoCameraOrientation()).c_str(),
                  Log_videoOutputMode(ctx.videoOutputMode()).c_str(), Log_videoCaptureMode(ctx.videoCaptureMode()).c_str(),
                  ctx.isFlashOn() ? 1 : 0, ctx.isZoomGestureOn() ? 1 : 0, ctx.zoomScale(),
                  ctx.isFrontPreViewMirroredOn() ? 1 : 0, ctx.isFrontCodeMirroredOn() ? 1 : 0,
                  ctx.isSupportedAutoFocus() ? 1 : 0, ctx.isSupportedManualFocus() ? 1 : 0);
    // The std::string is built from the buffer up to its terminator.
    return text;
}
