/*
 * Gives the shared filter chain its end: the chain feeds the render sink, camera sample buffers go
 * in, and each rendered frame is passed to a weakly held render delegate unless it is the warm-up
 * frame.
 */
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVGIVideoProcessor.h"

std::shared_ptr<TRVGIVideoProcessor> TRVGIVideoProcessor::create(
    const TRVVideoPreProcessorParaCtxPtr& param, std::weak_ptr<TRVGIVideoProcessorLogDelegate> logDelegate) {
    // build() runs only once make_shared has returned, because it hands out weak references to
    // this object.
    auto processor = std::make_shared<TRVGIVideoProcessor>(PrivateTag{}, param, std::move(logDelegate));
    processor->build();
    return processor;
}

TRVGIVideoProcessor::TRVGIVideoProcessor(PrivateTag, TRVVideoPreProcessorParaCtxPtr param,
                                         std::weak_ptr<TRVGIVideoProcessorLogDelegate> logDelegate)
    : TRVGPUFilterChain(std::move(param), std::move(logDelegate)) {}

// Unlinks and releases the chain before the base destructor removes the observers and cleans the
// GPU cache.
TRVGIVideoProcessor::~TRVGIVideoProcessor() { tearDownChain(); }

void TRVGIVideoProcessor::linkChainOutput(const IGNodePtr& last) { last->addTarget(videoRender_); }

void TRVGIVideoProcessor::processVideoSampleBuffer(const CMSampleBufferRef& sampleBuffer) {
    videoCamera_->processVideoSampleBuffer(sampleBuffer);
}

void TRVGIVideoProcessor::didOutputGPUImageVideoRenderPixelBuffer(const CVPixelBufferRef& pixelBuffer,
                                                                  CMTime frameTime) {
    if (warmingUp()) return;
    // The frame is dropped when the delegate is gone.
    if (auto receiver = renderDelegate_.lock()) receiver->didOutputGPUImageVideoRenderPixelBuffer(pixelBuffer, frameTime);
}
