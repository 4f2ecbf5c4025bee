#pragma once
// The render sink: the last node of the filter stage. Draws each frame into a BGRA pixel buffer,
// waits for the GPU, and lends the buffer with the frame time to its delegate.
//
// There is no zero-copy texture over a pixel buffer here, so the picture is read back into a buffer
// of a small pool: straight from the last filter's framebuffer in the buffer's BGRA order where GL
// reads that order and the picture needs no turning or scaling (a swizzling draw would copy every
// texel unchanged), else from the sink's own framebuffer after a swizzling draw. A buffer goes
// back to the pool only when its last holder lets go, so a receiver that keeps one is never drawn
// over; when every buffer is held the frame is dropped.

#include <GLES3/gl3.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "ImageGraph/IGInput.h"
#include "ImageGraph/IGProgram.h"
#include "Platform/CoreMedia/CMTime.h"
#include "Platform/CoreVideo/CVPixelBufferPool.h"
#include "Platform/UIKit/UIImage.h"

extern const char* const kTRVGPUImageColorSwizzlingFragmentShaderString;

class TRVGPUImageVideoRenderDelegate {
public:
    virtual ~TRVGPUImageVideoRenderDelegate() = default;
    virtual void didOutputGPUImageVideoRenderPixelBuffer(const CVPixelBufferRef& pixelBuffer, CMTime frameTime) = 0;
};

// The base: the delegate and the shared properties; neutral consumer answers.
class TRVGPUVideoRender : public IGInput {
public:
    std::shared_ptr<TRVGPUImageVideoRenderDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<TRVGPUImageVideoRenderDelegate> delegate) { delegate_ = std::move(delegate); }
    bool shouldCaptureImage = false;
    std::function<void(const std::shared_ptr<UIImage>&)> captureImageBlock;
    long cameraOrientation = 0;
    const uint8_t* rawBytesForImage() const { return nullptr; }

    void newFrameReadyAtTime(CMTime, int) override {}
    void setInputFramebuffer(const IGFramebufferPtr&, int) override {}
    int nextAvailableTextureIndex() const override { return 0; }
    void setInputSize(CGSize, int) override {}
    bool shouldIgnoreUpdatesToThisTarget() const override { return true; }
    bool wantsMonochromeInput() const override { return true; }

protected:
    std::weak_ptr<TRVGPUImageVideoRenderDelegate> delegate_;
};

class TRVGPUVideoRenderOutPut : public TRVGPUVideoRender {
public:
    // Pixel buffers alive at once for one size, at most.
    static constexpr size_t kMaximumPixelBuffers = 4;

    explicit TRVGPUVideoRenderOutPut(long mode);
    ~TRVGPUVideoRenderOutPut() override;

    void createContext();
    void createDataFBO();
    void destroyDataFBO();
    void setFilterFBO();
    void renderAtInternalSizeUsingFramebuffer(const IGFramebufferPtr& framebuffer);

    void newFrameReadyAtTime(CMTime frameTime, int textureIndex) override;
    void setInputFramebuffer(const IGFramebufferPtr& framebuffer, int textureIndex) override;
    void setInputSize(CGSize size, int textureIndex) override;
    void setInputRotation(IGRotationMode rotation, int) override { inputRotation_ = rotation; }
    CGSize maximumOutputSize() const override { return imageSize_; }
    bool shouldIgnoreUpdatesToThisTarget() const override { return false; }
    bool wantsMonochromeInput() const override { return false; }

    void captureImageWithComplitionBlock(const std::function<void(const std::shared_ptr<UIImage>&)>& block);
    std::shared_ptr<UIImage> getImageFromOutputFrameBuffer();

    long mode() const { return mode_; }
    void setLogOutToConsole(std::function<void(const std::string&)> block);
    CGSize imageSize() const { return imageSize_; }
    const CVPixelBufferPoolRef& bufferPool() const { return bufferPool_; }
    // Frames dropped because every pixel buffer was still held by a receiver.
    uint64_t droppedFrameCount() const { return dropped_.load(); }

protected:
    // Hands the finished buffer on (the render sink: to its delegate, as a pixel buffer).
    virtual void deliver(const CVPixelBufferRef& buffer, CMTime frameTime);

private:
    void log(const std::string& line);
    // True when the input can be read straight into the buffer, saving the swizzling draw.
    bool readsInputDirectly(const IGFramebufferPtr& input) const;

    long mode_ = 0;
    std::shared_ptr<IGProgram> colorSwizzlingProgram_;
    bool programTried_ = false;  // processing queue
    bool readsBGRA_ = false;     // GL reads in BGRA order (processing queue, set with the program)
    GLuint movieFramebuffer_ = 0;
    GLuint movieRenderbuffer_ = 0;
    IGFramebufferPtr firstInputFramebuffer_;
    CGSize imageSize_{};
    IGRotationMode inputRotation_ = kIGNoRotation;
    CVPixelBufferPoolRef bufferPool_;
    std::atomic<bool> isDelloc_{false};
    std::atomic<uint64_t> dropped_{0};
    std::function<void(const std::string&)> logOutToConsole_;
};
