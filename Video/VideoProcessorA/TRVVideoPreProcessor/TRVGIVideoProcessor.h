#pragma once
// The GPU filter stage: camera node -> beauty group -> adjustment chain -> optional custom
// filter -> filter-type filter -> render sink, all on the image graph's processing queue. Each
// filtered frame reaches the render delegate as a BGRA pixel buffer with its time.

#include <memory>

#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVGPUFilterChain.h"

class TRVGIVideoProcessorRenderDelegate {
public:
    virtual ~TRVGIVideoProcessorRenderDelegate() = default;
    virtual void didOutputGPUImageVideoRenderPixelBuffer(const CVPixelBufferRef& pixelBuffer, CMTime frameTime) = 0;
};

class TRVGIVideoProcessor : public TRVGPUFilterChain {
    struct PrivateTag {};

public:
    static std::shared_ptr<TRVGIVideoProcessor> create(const TRVVideoPreProcessorParaCtxPtr& param,
                                                       std::weak_ptr<TRVGIVideoProcessorLogDelegate> logDelegate);
    TRVGIVideoProcessor(PrivateTag, TRVVideoPreProcessorParaCtxPtr param,
                        std::weak_ptr<TRVGIVideoProcessorLogDelegate> logDelegate);
    ~TRVGIVideoProcessor() override;

    void processVideoSampleBuffer(const CMSampleBufferRef& sampleBuffer);

    void didOutputGPUImageVideoRenderPixelBuffer(const CVPixelBufferRef& pixelBuffer, CMTime frameTime) override;

    void setRenderDelegate(std::weak_ptr<TRVGIVideoProcessorRenderDelegate> d) { renderDelegate_ = std::move(d); }

private:
    void linkChainOutput(const IGNodePtr& last) override;
    bool supportsCPURoad() const override { return true; }

    std::weak_ptr<TRVGIVideoProcessorRenderDelegate> renderDelegate_;
};
using TRVGIVideoProcessorPtr = std::shared_ptr<TRVGIVideoProcessor>;
