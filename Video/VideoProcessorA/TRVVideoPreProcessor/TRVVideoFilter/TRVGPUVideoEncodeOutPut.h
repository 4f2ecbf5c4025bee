#pragma once
// The encode sink: the render sink's twin that hands each frame on as a ready sample buffer
// (presentation time and duration the frame time, no decode time).

#include "Platform/CoreMedia/CMSampleBuffer.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUVideoRender.h"

class TRVGPUImageVideoEncodeDelegate {
public:
    virtual ~TRVGPUImageVideoEncodeDelegate() = default;
    virtual void didOutputGPUImageVideoEncodeSampleBuffer(const CMSampleBufferRef& sampleBuffer) = 0;
};

class TRVGPUVideoEncodeOutPut : public TRVGPUVideoRenderOutPut {
public:
    explicit TRVGPUVideoEncodeOutPut(long mode) : TRVGPUVideoRenderOutPut(mode) {}

    std::shared_ptr<TRVGPUImageVideoEncodeDelegate> encodeDelegate() const { return encodeDelegate_.lock(); }
    void setEncodeDelegate(std::weak_ptr<TRVGPUImageVideoEncodeDelegate> delegate) {
        encodeDelegate_ = std::move(delegate);
    }

protected:
    void deliver(const CVPixelBufferRef& buffer, CMTime frameTime) override;

private:
    std::weak_ptr<TRVGPUImageVideoEncodeDelegate> encodeDelegate_;
};
