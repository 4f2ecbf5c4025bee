#pragma once
// The head for planar I420 frames (any frame buffer that is not a pixel buffer): the three
// planes uploaded into R8 textures and converted to RGB by the "i420_" functions. The whole
// picture is drawn (no crop).

#include <cstdint>
#include <memory>

#include "Video/TRVVideoBasic/Base/Metal/TRVMetalFrameTextures.h"
#include "Video/TRVVideoMProcessor/Metal/TRVMPRenderer.h"

class TRVMPI420Renderer : public TRVMPRenderer {
public:
    std::string prefixShader() const override { return "i420_"; }
    bool getWidth(int32_t* width, int32_t* height, int32_t* cropWidth, int32_t* cropHeight, int32_t* cropX,
                  int32_t* cropY, const TRVVideoRenderFrame& frame) const override;
    bool setupTexturesForFrame(const TRVVideoRenderFrame& frame) override;
    void uploadTexturesToRenderEncoder(MTLRenderCommandEncoder& encoder) override;

    const TRVMetalI420Planes& planes() const { return planes_; }

private:
    TRVMetalI420Planes planes_;
};
