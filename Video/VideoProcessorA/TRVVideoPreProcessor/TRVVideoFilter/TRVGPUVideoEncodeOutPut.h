/*
 * Presents the render sink as an encode sink. Every graph call and drawing step is forwarded to
 * the inner sink, so the graph sees the sink's size, rotation and acceptance instead of the base's
 * neutral answers. Only newFrameReadyAtTime and the captures are defined out of line, and finished
 * frames come back from the sink through the private Wrapper.
 */
#pragma once
// The encode sink: does what the render sink does with each frame, then hands it on as a ready
// sample buffer (presentation time and duration the frame time, no decode time). The drawing and
// read-back are the render sink's own, held inside.

#include <memory>
#include <string>

#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUVideoEncode.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUVideoRender.h"

class TRVGPUVideoEncodeOutPut : public TRVGPUVideoEncode {
public:
    explicit TRVGPUVideoEncodeOutPut(long mode);
    ~TRVGPUVideoEncodeOutPut() override;

    // These reach the sink's own GL work directly, so their order and context needs are the render
    // sink's.
    void createContext() { sink_->createContext(); }
    void createDataFBO() { sink_->createDataFBO(); }
    void destroyDataFBO() { sink_->destroyDataFBO(); }
    void setFilterFBO() { sink_->setFilterFBO(); }
    void renderAtInternalSizeUsingFramebuffer(const IGFramebufferPtr& framebuffer) {
        sink_->renderAtInternalSizeUsingFramebuffer(framebuffer);
    }

    void newFrameReadyAtTime(CMTime frameTime, int textureIndex) override;
    void setInputFramebuffer(const IGFramebufferPtr& framebuffer, int textureIndex) override {
        sink_->setInputFramebuffer(framebuffer, textureIndex);
    }
    int nextAvailableTextureIndex() const override { return sink_->nextAvailableTextureIndex(); }
    void setInputSize(CGSize size, int textureIndex) override { sink_->setInputSize(size, textureIndex); }
    void setInputRotation(IGRotationMode rotation, int textureIndex) override {
        sink_->setInputRotation(rotation, textureIndex);
    }
    CGSize maximumOutputSize() const override { return sink_->maximumOutputSize(); }
    void endProcessing() override { sink_->endProcessing(); }
    // Answers false from the sink, overriding the base's true, so the graph does deliver frames
    // here.
    bool shouldIgnoreUpdatesToThisTarget() const override { return sink_->shouldIgnoreUpdatesToThisTarget(); }
    bool enabled() const override { return sink_->enabled(); }
    bool wantsMonochromeInput() const override { return sink_->wantsMonochromeInput(); }
    void setCurrentlyReceivingMonochromeInput(bool on) override { sink_->setCurrentlyReceivingMonochromeInput(on); }
    void inputLinked(int index) override { sink_->inputLinked(index); }
    void inputUnlinked(int index) override { sink_->inputUnlinked(index); }

    void captureImageWithComplitionBlock(const std::function<void(const std::shared_ptr<UIImage>&)>& block);
    std::shared_ptr<UIImage> getImageFromOutputFrameBuffer();

    // The mode given at construction, as kept by the sink.
    long mode() const { return sink_->mode(); }
    void setLogOutToConsole(std::function<void(const std::string&)> block) { sink_->setLogOutToConsole(std::move(block)); }
    CGSize imageSize() const { return sink_->imageSize(); }
    const CVPixelBufferPoolRef& bufferPool() const { return sink_->bufferPool(); }
    // Counts frames the sink dropped because no pixel buffer was free; those frames never reach
    // the encode delegate.
    uint64_t droppedFrameCount() const { return sink_->droppedFrameCount(); }

private:
    class Wrapper;

    // Declared first so that it outlives the sink that calls it.
    std::shared_ptr<Wrapper> wrapper_;
    // Built with this object's mode, with wrapper_ as its delegate.
    std::shared_ptr<TRVGPUVideoRenderOutPut> sink_;
};
