/*
 * Builds the filter-stage context from the module context, copying only what that stage reads.
 */
#include "Video/VideoModule/TRVVideoModule/TRVVideoModuleParaCtx.h"
#include "Video/VideoModule/TRVVideoModule/TRVVideoModuleUtil.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoPreProcessorParaCtx.h"

std::shared_ptr<TRVVideoPreProcessorParaCtx> TRVVideoModuleUtil::moduleToVideoPreProcessorParaCtx(
    const TRVVideoModuleParaCtx* videoCtx) {
    auto ctx = std::make_shared<TRVVideoPreProcessorParaCtx>();
    // A null module context yields the freshly made stage context untouched.
    if (!videoCtx) return ctx;
    ctx->filterType = videoCtx->filterType();
    ctx->isSupportedWaterMask = videoCtx->isSupportedWaterMask();
    // The stage always expects full-range YUV, whatever the camera delivers.
    ctx->mode = 1;
    ctx->setScaleMode(videoCtx->scaleMode());
    ctx->setVideoProcessQuality(videoCtx->videoStreamingQuality());
    ctx->setVideoProcessOrientation(videoCtx->videoCameraOrientation());
    ctx->setVideoPosition(videoCtx->videoCameraPosition());
    ctx->setIsFrontPreViewMirroredOn(videoCtx->isFrontPreViewMirroredOn());
    ctx->setIsFrontCodeMirroredOn(videoCtx->isFrontCodeMirroredOn());
    // Encode size is only stored on the module context and starts at zero, so unless
    // setEncodeWidth and setEncodeHeight were called the stage gets 0 x 0.
    ctx->EncodeWidth = videoCtx->EncodeWidth();
    ctx->EncodeHeight = videoCtx->EncodeHeight();
    return ctx;
}
