#pragma once
// The watermark step of a Metal branch: blends the static and then the animated mark over the
// picture it receives, in place (in the frame's command buffer), as the watermark state of the
// configuration manager says; the preview step leaves out a mark hidden on the preview.

#include <cstdint>
#include <memory>

#include "Platform/Metal/Metal.h"
#include "Video/TRVVideoMProcessor/Base/Operation/TRVImageConsumer.h"
#include "Video/TRVVideoMProcessor/Base/Operation/TRVImageSource.h"

class TRVWaterMarkOperation : public TRVImageSource, public TRVImageConsumer {
public:
    // The quad covers the viewport; its v runs from 0 at the bottom edge to 1 at the top.
    static const float waterMarkVertexArray[16];

    explicit TRVWaterMarkOperation(bool isPreview);

    void newTextureAvailable(const TRVTexture& texture, int64_t fromSourceIndex) override;
    void loadWaterMarkAssets();
    void setupWaterMarkPassDescriptorForTexture(const std::shared_ptr<MTLTexture>& texture);
    void nextTextureAvailable(const TRVTexture& texture) { updateTargetsWithTexture(texture); }

    bool isPreview() const { return isPreview_; }
    const std::shared_ptr<MTLRenderPipelineState>& waterMarkPipelineState() const { return waterMarkPipelineState_; }

private:
    void drawMark(const std::shared_ptr<MTLCommandBuffer>& commandBuffer, const std::shared_ptr<MTLTexture>& mark,
                  const MTLViewport& viewport, const char* label, const char* group);

    bool isPreview_;
    std::shared_ptr<MTLRenderPipelineState> waterMarkPipelineState_;
    std::shared_ptr<MTLRenderPassDescriptor> waterMarkPassDescriptor_;
    std::shared_ptr<MTLSamplerState> waterMarkSamplerState_;
    std::shared_ptr<MTLBuffer> waterMarkVertexBuffer_;
};
