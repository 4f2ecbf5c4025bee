/*
 * Builds the default parameters. Each of the six setters stores the new value before it tells the
 * delegate, so the delegate's handler reads the value just set. When the delegate is unset or
 * already gone, the setter only stores the value.
 */
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoPreProcessorParaCtx.h"

std::shared_ptr<TRVVideoPreProcessorParaCtx> TRVVideoPreProcessorParaCtx::defaultVideoPreProcessorParaCtx() {
    auto ctx = std::make_shared<TRVVideoPreProcessorParaCtx>();
    ctx->mode = 1;
    ctx->filterType = 0;
    ctx->isSupportedWaterMask = true;
    // The defaults go straight into the fields rather than through the setters, so building them
    // never calls a delegate.
    ctx->scaleMode_ = 1;
    ctx->videoProcessQuality_ = 4;
    ctx->videoProcessOrientation_ = 0;
    ctx->videoPosition_ = 1;
    ctx->isFrontPreViewMirroredOn_ = true;
    ctx->isFrontCodeMirroredOn_ = false;
    return ctx;
}

void TRVVideoPreProcessorParaCtx::setScaleMode(long value) {
    scaleMode_ = value;
    // Scale mode, quality and orientation all lead to a crop change, because together they choose
    // the overlay's size.
    if (auto d = delegate()) d->changeCrop();
}

void TRVVideoPreProcessorParaCtx::setVideoProcessQuality(long value) {
    videoProcessQuality_ = value;
    if (auto d = delegate()) d->changeCrop();
}

void TRVVideoPreProcessorParaCtx::setVideoProcessOrientation(long value) {
    videoProcessOrientation_ = value;
    if (auto d = delegate()) d->changeCrop();
}

void TRVVideoPreProcessorParaCtx::setVideoPosition(long value) {
    videoPosition_ = value;
    if (auto d = delegate()) d->switchCameraChangeMirrored();
}

void TRVVideoPreProcessorParaCtx::setIsFrontPreViewMirroredOn(bool value) {
    isFrontPreViewMirroredOn_ = value;
    if (auto d = delegate()) d->setFrontPreViewMirroredOn();
}

void TRVVideoPreProcessorParaCtx::setIsFrontCodeMirroredOn(bool value) {
    isFrontCodeMirroredOn_ = value;
    if (auto d = delegate()) d->setFrontCodeMirroredOn();
}
