#pragma once
// The mirror step of a Metal branch: while the branch's mirror switch is on, draws the picture
// mirrored left to right into a texture of its own (in the frame's command buffer) and passes
// that on; while it is off, passes the picture on untouched.

#include <cstdint>
#include <memory>

#include "Platform/Metal/Metal.h"
#include "Video/TRVVideoMProcessor/Base/Operation/TRVImageConsumer.h"
#include "Video/TRVVideoMProcessor/Base/Operation/TRVImageSource.h"
#include "Video/TRVVideoMProcessor/Metal/Operation/TRVMetalTextureSet.h"

class TRVMirroredOperation : public TRVImageSource, public TRVImageConsumer {
public:
    // Quads (x, y, u, v per vertex; bottom-left, bottom-right, top-left, top-right) upright and
    // mirrored; (0, 0) of the texture is the picture's top-left corner.
    static const float vertexBufferArray[16];
    static const float vertexBufferFlipHorizontallyArray[16];

    explicit TRVMirroredOperation(bool isPreview);

    void newTextureAvailable(const TRVTexture& texture, int64_t fromSourceIndex) override;
    void processTexture(const TRVTexture& texture);
    void nextTextureAvailable(const TRVTexture& texture) { updateTargetsWithTexture(texture); }
    void setupPassDescriptorForTexture(const std::shared_ptr<MTLTexture>& texture);

    bool isPreview() const { return isPreview_; }
    bool isMirrored() const { return isMirrored_; }
    int64_t width() const { return width_; }
    int64_t height() const { return height_; }
    const std::shared_ptr<MTLRenderPipelineState>& pipelineState() const { return pipelineState_; }
    const std::shared_ptr<MTLBuffer>& vertexBuffer() const { return vertexBuffer_; }
    const std::shared_ptr<MTLTexture>& outputTexture() const { return outputTexture_; }

private:
    bool mirrorSwitch() const;
    static std::shared_ptr<MTLBuffer> quadBuffer(bool mirrored);

    bool isPreview_;
    bool isMirrored_ = false;
    int64_t width_ = 0;
    int64_t height_ = 0;
    std::shared_ptr<MTLRenderPipelineState> pipelineState_;
    std::shared_ptr<MTLRenderPassDescriptor> passDescriptor_;
    std::shared_ptr<MTLBuffer> vertexBuffer_;
    std::shared_ptr<MTLTexture> outputTexture_;
    TRVMetalTextureSet textures_;
};
