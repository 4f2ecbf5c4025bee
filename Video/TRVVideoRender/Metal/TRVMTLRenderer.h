#pragma once
// The renderers of the Metal display view: each draws a render frame into the MTKView's
// drawable with one command buffer, at most one in flight (a draw waits for the previous one's
// completion), and reports the start and the GPU completion of each draw. The base owns the
// pipeline (prefix + "vertexPassthrough" / "fragmentColorConversion" of the shader library),
// the quad and the pacing; a renderer supplies the prefix, the picture size and crop, and its
// textures: TRVMTLI420Renderer (three R8 planes of toI420), TRVMTLNV12Renderer and
// TRVMTLRGBRenderer (views over a pixel buffer's planes), TRVMTLTextureRenderer (a Metal
// texture's picture).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/CoreVideo/CVMetalTextureCache.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Metal/Metal.h"
#include "Platform/MetalKit/MTKView.h"
#include "Video/TRVVideoBasic/Base/Metal/TRVMetalFrameTextures.h"
#include "Video/TRVVideoBasic/Common/TRVFrameGeometry.h"
#include "Video/TRVVideoBasic/Common/TRVVideoRenderFrame.h"

class TRVMTLRendererDelegate {
public:
    virtual ~TRVMTLRendererDelegate() = default;
    virtual void renderReallyBegin(uint64_t ms) = 0;
    virtual void renderReallyEnd(uint64_t ms) = 0;
};

class TRVMTLRenderer : public std::enable_shared_from_this<TRVMTLRenderer> {
public:
    TRVMTLRenderer();
    virtual ~TRVMTLRenderer() = default;

    // Keeps the view, gives it the device, 30 pictures a second and a fixed drawable; answers
    // whether the pipeline could be made.
    bool addRenderingDestination(const std::shared_ptr<MTKView>& view);
    void drawFrame(const std::shared_ptr<TRVVideoRenderFrame>& frame);
    void updateViewBounds(CGRect bounds) { viewBounds_ = bounds; }
    const std::shared_ptr<MTLDevice>& currentMetalDevice() const { return device_; }

    std::optional<int64_t> rotationOverride() const { return rotationOverride_; }
    void setRotationOverride(std::optional<int64_t> rotation) { rotationOverride_ = rotation; }
    int64_t shaderType() const { return shaderType_; }
    void setShaderType(int64_t shaderType) { shaderType_ = shaderType; }
    void setDelegate(std::weak_ptr<TRVMTLRendererDelegate> delegate) { delegate_ = std::move(delegate); }

protected:
    virtual std::string prefixShader() const = 0;
    virtual bool getWidth(int32_t* width, int32_t* height, int32_t* cropWidth, int32_t* cropHeight, int32_t* cropX,
                          int32_t* cropY, const TRVVideoRenderFrame& frame) const = 0;
    // The base keeps the quad for the frame's geometry and the view bounds.
    virtual bool setupTexturesForFrame(const TRVVideoRenderFrame& frame);
    virtual void uploadTexturesToRenderEncoder(MTLRenderCommandEncoder& encoder) = 0;

private:
    void render();

    std::shared_ptr<MTKView> view_;
    dispatch_semaphore_t inflightSemaphore_;
    std::shared_ptr<MTLDevice> device_;
    std::shared_ptr<MTLCommandQueue> commandQueue_;
    std::shared_ptr<MTLRenderPipelineState> pipelineState_;
    std::shared_ptr<MTLBuffer> vertexBuffer_;
    // Geometry the quad was last computed for.
    TRVFrameGeometryCache geometry_;
    CGRect viewBounds_{};
    std::optional<int64_t> rotationOverride_;
    int64_t shaderType_ = 0;
    std::weak_ptr<TRVMTLRendererDelegate> delegate_;
};

class TRVMTLI420Renderer : public TRVMTLRenderer {
protected:
    std::string prefixShader() const override { return "i420_"; }
    bool getWidth(int32_t* width, int32_t* height, int32_t* cropWidth, int32_t* cropHeight, int32_t* cropX,
                  int32_t* cropY, const TRVVideoRenderFrame& frame) const override;
    bool setupTexturesForFrame(const TRVVideoRenderFrame& frame) override;
    void uploadTexturesToRenderEncoder(MTLRenderCommandEncoder& encoder) override;

private:
    TRVMetalI420Planes planes_;
};

// NV12 and RGB: views over the pixel buffer's planes.
class TRVMTLPixelBufferRenderer : public TRVMTLRenderer {
protected:
    using PlaneView = TRVMetalPlaneView;
    virtual std::vector<PlaneView> planeViews() const = 0;
    bool getWidth(int32_t* width, int32_t* height, int32_t* cropWidth, int32_t* cropHeight, int32_t* cropX,
                  int32_t* cropY, const TRVVideoRenderFrame& frame) const override;
    bool setupTexturesForFrame(const TRVVideoRenderFrame& frame) override;
    void uploadTexturesToRenderEncoder(MTLRenderCommandEncoder& encoder) override;

private:
    CVMetalTextureCacheRef textureCache_;
    std::vector<std::shared_ptr<MTLTexture>> textures_;
};

class TRVMTLNV12Renderer : public TRVMTLPixelBufferRenderer {
protected:
    std::string prefixShader() const override { return "nv12_"; }
    std::vector<PlaneView> planeViews() const override { return {{MTLPixelFormatR8Unorm, 0}, {MTLPixelFormatRG8Unorm, 1}}; }
};

class TRVMTLRGBRenderer : public TRVMTLPixelBufferRenderer {
protected:
    std::string prefixShader() const override { return "rgb_"; }
    std::vector<PlaneView> planeViews() const override { return {{MTLPixelFormatBGRA8Unorm, 0}}; }
};

class TRVMTLTextureRenderer : public TRVMTLRenderer {
protected:
    std::string prefixShader() const override { return "rgb_"; }
    bool getWidth(int32_t* width, int32_t* height, int32_t* cropWidth, int32_t* cropHeight, int32_t* cropX,
                  int32_t* cropY, const TRVVideoRenderFrame& frame) const override;
    bool setupTexturesForFrame(const TRVVideoRenderFrame& frame) override;
    void uploadTexturesToRenderEncoder(MTLRenderCommandEncoder& encoder) override;

private:
    std::shared_ptr<MTLTexture> texture_;
};
