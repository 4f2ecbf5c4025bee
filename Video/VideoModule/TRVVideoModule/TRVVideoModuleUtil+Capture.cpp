#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoParaCtx.h"
#include "Video/VideoModule/TRVVideoModule/TRVVideoModuleParaCtx.h"
#include "Video/VideoModule/TRVVideoModule/TRVVideoModuleUtil.h"

std::shared_ptr<TRVVideoParaCtx> TRVVideoModuleUtil::moduleToVideoCaptureParaCtx(const TRVVideoModuleParaCtx* videoCtx) {
    auto ctx = TRVVideoParaCtx::defaultVideoParaCtx();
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
    ctx->setCropRect(videoCtx->cropRect());
    return ctx;
}
