#pragma once
// The heads for camera pixel buffers: TRVMPNV12Renderer (bi-planar "420v" and "420f": luma as
// an R8 texture and chroma as an RG8 texture over the buffer's planes) and TRVMPRGBRenderer
// ("BGRA" and 32ARGB, read as BGRA: one BGRA8 texture over the buffer). The textures are views
// of the buffer's memory, held with the frame's command buffer until it has completed. Both cut
// the crop rectangle of the TRVPixelBuffer out of the whole picture.

#include <memory>
#include <vector>

#include "Platform/CoreVideo/CVMetalTextureCache.h"
#include "Video/TRVVideoBasic/Base/Metal/TRVMetalFrameTextures.h"
#include "Video/TRVVideoMProcessor/Metal/TRVMPRenderer.h"

class TRVMPPixelBufferRenderer : public TRVMPRenderer {
public:
    bool getWidth(int32_t* width, int32_t* height, int32_t* cropWidth, int32_t* cropHeight, int32_t* cropX,
                  int32_t* cropY, const TRVVideoRenderFrame& frame) const override;
    bool setupTexturesForFrame(const TRVVideoRenderFrame& frame) override;
    void uploadTexturesToRenderEncoder(MTLRenderCommandEncoder& encoder) override;

protected:
    using PlaneView = TRVMetalPlaneView;
    // The textures to make over the buffer, in plane order.
    virtual std::vector<PlaneView> planeViews() const = 0;

private:
    CVMetalTextureCacheRef textureCache_;
    std::vector<std::shared_ptr<MTLTexture>> textures_;
};

class TRVMPNV12Renderer : public TRVMPPixelBufferRenderer {
public:
    std::string prefixShader() const override { return "nv12_"; }

protected:
    std::vector<PlaneView> planeViews() const override {
        return {{MTLPixelFormatR8Unorm, 0}, {MTLPixelFormatRG8Unorm, 1}};
    }
};

class TRVMPRGBRenderer : public TRVMPPixelBufferRenderer {
public:
    std::string prefixShader() const override { return "rgb_"; }

protected:
    std::vector<PlaneView> planeViews() const override { return {{MTLPixelFormatBGRA8Unorm, 0}}; }
};
