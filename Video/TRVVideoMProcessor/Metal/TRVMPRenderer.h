#pragma once
// A head of the Metal processing back end: the image source at the start of the Metal graph.
// For each frame it draws the frame's crop rectangle, rotated and flipped as the frame says,
// into a BGRA texture of the crop size, in one command buffer; hands that texture to the graph
//
//   head → fan-out ─(0)→ preview mirror → preview watermark → preview output
//                  └(1)→ encode mirror  → encode watermark  → encode output
//
// whose steps encode their work into the same command buffer; then commits it. At most three
// frames are in flight: a fourth waits on the processing queue until the first completes.
//
// A subclass supplies the shader prefix, the frame and crop size, the source textures and their
// binding. Everything runs on the processing queue.

#include <cstdint>
#include <memory>
#include <optional>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Metal/Metal.h"
#include "Video/TRVVideoBasic/Common/TRVFrameGeometry.h"
#include "Video/TRVVideoMProcessor/Base/Operation/TRVImageSource.h"
#include "Video/TRVVideoMProcessor/Metal/TRVMPRendererProtocols.h"

class TRVByPassFlowOperation;
class TRVMirroredOperation;
class TRVWaterMarkOperation;
class TRVPreviewOperation;
class TRVEncodeOperation;

class TRVMPRenderer : public TRVImageSource,
                      public TRVMPRendererProtocol,
                      public TRVEncodeOperationDelegate,
                      public TRVPreviewOperationDelegate,
                      public std::enable_shared_from_this<TRVMPRenderer> {
public:
    static constexpr long kMaximumFramesInFlight = 3;

    TRVMPRenderer();
    ~TRVMPRenderer() override;

    // Builds the graph and the head's pipeline; false when a shader function or the pipeline
    // state cannot be made.
    bool addRenderingDestination() override;
    void drawFrame(const std::shared_ptr<TRVVideoRenderFrame>& frame) override;
    // Which branches the next frames feed (both by default).
    void setBranches(bool preview, bool encode);
    const std::shared_ptr<MTLDevice>& currentMetalDevice() const { return device_; }

    void trvEncodeOperation(const CVPixelBufferRef& pixelBuffer, CMTime frameTime) override;
    void trvPreviewOperation(const TRVTexture& texture, CMTime frameTime) override;

    // Hooks.
    virtual std::string prefixShader() const { return {}; }
    // False when the frame gives no size (nothing written).
    virtual bool getWidth(int32_t* width, int32_t* height, int32_t* cropWidth, int32_t* cropHeight, int32_t* cropX,
                          int32_t* cropY, const TRVVideoRenderFrame& frame) const;
    // The base keeps the quad and the input texture for the frame's geometry.
    virtual bool setupTexturesForFrame(const TRVVideoRenderFrame& frame);
    virtual void uploadTexturesToRenderEncoder(MTLRenderCommandEncoder& encoder);

    std::optional<int64_t> rotationOverride() const { return rotationOverride_; }
    void setRotationOverride(std::optional<int64_t> rotation) { rotationOverride_ = rotation; }
    int64_t shaderType() const { return shaderType_; }
    void setShaderType(int64_t shaderType) { shaderType_ = shaderType; }
    std::shared_ptr<TRVMPRendererDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<TRVMPRendererDelegate> delegate) { delegate_ = std::move(delegate); }
    int64_t pixelFormat() const { return pixelFormat_; }
    void setPixelFormat(int64_t pixelFormat) { pixelFormat_ = pixelFormat; }
    const TRVTexture& outputTexture() const { return outputTexture_; }
    const std::shared_ptr<MTLTexture>& inputTexture() const { return inputTexture_; }
    const std::shared_ptr<MTLBuffer>& vertexBuffer() const { return vertexBuffer_; }
    const std::shared_ptr<TRVMirroredOperation>& previewMirroredOperation() const { return previewMirroredOperation_; }
    const std::shared_ptr<TRVEncodeOperation>& encodeOperation() const { return encodeOperation_; }

protected:
    const std::shared_ptr<MTLCommandQueue>& commandQueue() const { return commandQueue_; }

private:
    void setupMetal();
    bool loadAssets();
    void setupRenderPassDescriptorForTexture(const std::shared_ptr<MTLTexture>& texture);
    void render(const TRVVideoRenderFrame& frame);

    dispatch_semaphore_t inflightSemaphore_;
    std::shared_ptr<MTLDevice> device_;
    std::shared_ptr<MTLCommandQueue> commandQueue_;
    std::shared_ptr<MTLLibrary> defaultLibrary_;
    std::shared_ptr<MTLRenderPipelineState> pipelineState_;
    std::shared_ptr<MTLRenderPassDescriptor> renderPassDescriptor_;
    std::shared_ptr<MTLBuffer> vertexBuffer_;

    // Geometry the quad and the input texture were last made for.
    TRVFrameGeometryCache geometry_;

    std::optional<int64_t> rotationOverride_;
    int64_t shaderType_ = 0;
    std::weak_ptr<TRVMPRendererDelegate> delegate_;
    int64_t pixelFormat_ = 0;
    TRVTexture outputTexture_;
    std::shared_ptr<MTLTexture> inputTexture_;

    std::shared_ptr<TRVByPassFlowOperation> bypassFlowOperation_;
    std::shared_ptr<TRVMirroredOperation> previewMirroredOperation_;
    std::shared_ptr<TRVMirroredOperation> encodeMirroredOperation_;
    std::shared_ptr<TRVWaterMarkOperation> previewWaterMarkOperation_;
    std::shared_ptr<TRVWaterMarkOperation> encodeWaterMarkOperation_;
    std::shared_ptr<TRVPreviewOperation> previewOperation_;
    std::shared_ptr<TRVEncodeOperation> encodeOperation_;
};
