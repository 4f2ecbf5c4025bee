/*
 * Declares a neutral graph consumer whose frames go nowhere. Each IGInput call is a no-op or a
 * fixed answer, and its only state is the weakly held delegate and the capture and orientation
 * settings.
 */
#pragma once
// The encode sink's base: the twin of the render sink's base (TRVGPUVideoRender) whose delegate
// receives sample buffers. It answers as a consumer that takes nothing.

#include <cstdint>
#include <functional>
#include <memory>

#include "ImageGraph/IGInput.h"
#include "Platform/CoreMedia/CMSampleBuffer.h"
#include "Platform/UIKit/UIImage.h"

class TRVGPUImageVideoEncodeDelegate {
public:
    virtual ~TRVGPUImageVideoEncodeDelegate() = default;
    // Receives each finished frame as a ready sample buffer.
    virtual void didOutputGPUImageVideoEncodeSampleBuffer(const CMSampleBufferRef& sampleBuffer) = 0;
};

class TRVGPUVideoEncode : public IGInput {
public:
    std::shared_ptr<TRVGPUImageVideoEncodeDelegate> delegate() const { return delegate_.lock(); }
    // Held weakly, so the sink never keeps its receiver alive; delegate() answers null once the
    // receiver is gone.
    void setDelegate(std::weak_ptr<TRVGPUImageVideoEncodeDelegate> delegate) { delegate_ = std::move(delegate); }
    bool shouldCaptureImage = false;
    std::function<void(const std::shared_ptr<UIImage>&)> captureImageBlock;
    long cameraOrientation = 0;
    const uint8_t* rawBytesForImage() const { return nullptr; }

    void newFrameReadyAtTime(CMTime, int) override {}
    void setInputFramebuffer(const IGFramebufferPtr&, int) override {}
    int nextAvailableTextureIndex() const override { return 0; }
    void setInputSize(CGSize, int) override {}
    // With the empty overrides above, these answers make the base skip updates, so a derived sink
    // must override them to receive frames.
    bool shouldIgnoreUpdatesToThisTarget() const override { return true; }
    bool wantsMonochromeInput() const override { return true; }

protected:
    std::weak_ptr<TRVGPUImageVideoEncodeDelegate> delegate_;
};
