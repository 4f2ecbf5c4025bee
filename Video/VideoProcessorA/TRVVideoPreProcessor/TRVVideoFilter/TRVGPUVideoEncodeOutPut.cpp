/*
 * Routes the render sink's output to an encode delegate. The constructor gives the inner sink a
 * Wrapper as its delegate, and each pixel buffer the sink lends comes back through the Wrapper,
 * which turns it into a sample buffer. Image captures pass straight through after the orientation
 * is copied across.
 */
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUVideoEncodeOutPut.h"

#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUVideoUtil.h"

// Receives the sink's finished buffers and wraps each in a sample buffer for the encode delegate.
class TRVGPUVideoEncodeOutPut::Wrapper : public TRVGPUImageVideoRenderDelegate {
public:
    explicit Wrapper(const TRVGPUVideoEncodeOutPut& owner) : owner_(owner) {}
    void didOutputGPUImageVideoRenderPixelBuffer(const CVPixelBufferRef& buffer, CMTime frameTime) override {
        CMSampleBufferRef sample;
        // sample stays null when the sample buffer cannot be made, and the frame is then not
        // delivered.
        CreateSampleBuffer(buffer, &sample, CMSampleTimingInfo{frameTime, frameTime, kCMTimeInvalid});
        if (!sample) return;
        if (auto receiver = owner_.delegate()) receiver->didOutputGPUImageVideoEncodeSampleBuffer(sample);
    }

private:
    const TRVGPUVideoEncodeOutPut& owner_;
};

TRVGPUVideoEncodeOutPut::TRVGPUVideoEncodeOutPut(long mode)
    : wrapper_(std::make_shared<Wrapper>(*this)), sink_(std::make_shared<TRVGPUVideoRenderOutPut>(mode)) {
    // The sink keeps the wrapper only weakly, so wrapper_ is what holds it alive.
    sink_->setDelegate(wrapper_);
}

TRVGPUVideoEncodeOutPut::~TRVGPUVideoEncodeOutPut() { sink_.reset(); }

void TRVGPUVideoEncodeOutPut::newFrameReadyAtTime(CMTime frameTime, int textureIndex) {
    sink_->newFrameReadyAtTime(frameTime, textureIndex);
}

void TRVGPUVideoEncodeOutPut::captureImageWithComplitionBlock(
    const std::function<void(const std::shared_ptr<UIImage>&)>& block) {
    // Copied on each call because the sink reads its own orientation field, not this one.
    sink_->cameraOrientation = cameraOrientation;
    sink_->captureImageWithComplitionBlock(block);
}

std::shared_ptr<UIImage> TRVGPUVideoEncodeOutPut::getImageFromOutputFrameBuffer() {
    sink_->cameraOrientation = cameraOrientation;
    return sink_->getImageFromOutputFrameBuffer();
}
