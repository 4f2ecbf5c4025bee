/*
 * Converts the module context into a capture-stage context. It also wraps the capture utilities
 * for images and the device model, and checks for one model with one system version.
 */
#include <cstdlib>

#include "Platform/UIKit/UIDevice.h"
#include "Platform/UIKit/UIImage.h"
#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoCaptureUtil.h"
#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoParaCtx.h"
#include "Video/VideoModule/TRVVideoModule/TRVVideoModuleParaCtx.h"
#include "Video/VideoModule/TRVVideoModule/TRVVideoModuleUtil.h"

std::shared_ptr<TRVVideoParaCtx> TRVVideoModuleUtil::moduleToVideoCaptureParaCtx(const TRVVideoModuleParaCtx* videoCtx) {
    auto ctx = TRVVideoParaCtx::defaultVideoParaCtx();
    // Only the fields set below are copied, and every other capture field keeps its value from
    // TRVVideoParaCtx::defaultVideoParaCtx. A null context gives those defaults with a zero crop
    // rectangle.
    if (!videoCtx) {
        ctx->setCropRect(CGRectZero);
        return ctx;
    }
    ctx->setVideoFps(videoCtx->videoFps());
    ctx->setVideoCameraOrientation(videoCtx->videoCameraOrientation());
    ctx->setVideoOutputMode(videoCtx->videoOutputMode());
    ctx->setVideoStreamingQuality(videoCtx->videoStreamingQuality());
    ctx->setVideoCaptureMode(videoCtx->videoCaptureMode());
    ctx->setVideoCameraPosition(videoCtx->videoCameraPosition());
    ctx->setIsFlashOn(videoCtx->isFlashOn());
    ctx->setIsZoomGestureOn(videoCtx->isZoomGestureOn());
    ctx->setIsFrontPreViewMirroredOn(videoCtx->isFrontPreViewMirroredOn());
    ctx->setIsFrontCodeMirroredOn(videoCtx->isFrontCodeMirroredOn());
    ctx->setZoomScale(videoCtx->zoomScale());
    ctx->setIsSupportedAutoFocus(videoCtx->isSupportedAutoFocus());
    ctx->setIsSupportedManualFocus(videoCtx->isSupportedManualFocus());
    ctx->setIsSupportedManualFocusFrame(videoCtx->isSupportedManualFocusFrame());
    ctx->setIsCaptureScreen(videoCtx->isCaptureScreen());
    // cropRect() takes the source's value lock, so the rectangle is copied whole even while
    // another thread sets it.
    ctx->setCropRect(videoCtx->cropRect());
    return ctx;
}

std::shared_ptr<UIImage> TRVVideoModuleUtil::imageFromPixelBuffer(const CVPixelBufferRef& pixelBuffer) {
    return TRVVideoCaptureUtil::imageFromPixelBuffer(pixelBuffer);
}

std::shared_ptr<UIImage> TRVVideoModuleUtil::snapshotFromLocalVideoWithBuffer(const CMSampleBufferRef& sampleBuffer) {
    // The snapshot is taken from the sample buffer's image buffer, so it has the same format
    // limits as imageFromPixelBuffer.
    return imageFromPixelBuffer(CMSampleBufferGetImageBuffer(sampleBuffer));
}

std::string TRVVideoModuleUtil::deviceMode() { return TRVVideoCaptureUtil::deviceMode(); }

bool TRVVideoModuleUtil::processRGBRenderIsAvailable() {
    // Any model other than this identifier reports true without reading the system version.
    if (deviceMode() != "iPhone7,2") return true;
    const std::string version = UIDevice::currentDevice()->systemVersion();
    // Major 8, minor 4, any patch.
    const bool major8 = std::atoi(version.c_str()) == 8;
    const auto dot = version.find('.');
    // atoi stops at the first non-digit. So "8.4.1" gives major 8 and minor 4 (false), while
    // "8.40" gives minor 40 and "10.4" gives major 10 (both true). A version with no dot is never
    // minor 4.
    const bool minor4 = dot != std::string::npos && std::atoi(version.c_str() + dot + 1) == 4;
    return !(major8 && minor4);
}
