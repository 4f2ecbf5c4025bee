/*
 * Mirrors a branch's picture left to right by drawing a textured quad into a texture taken from
 * its own set, in the frame's command buffer. When the branch's mirror switch is off, it passes
 * the picture through. The switch is read from the configuration manager on every frame, the
 * preview or encode setting as isPreview_ picks. The vertex buffer comes from one of two static
 * quads and is rebuilt when the switch changes. Each failure to draw passes the unmirrored picture
 * on, so the next step still gets the frame.
 */
#include "Video/TRVVideoMProcessor/Metal/Operation/TRVMirroredOperation.h"

#include "Video/TRVVideoBasic/Base/Metal/TRVMetalDevice.h"
#include "Video/TRVVideoMProcessor/Base/TRVConfigurationManager.h"

const float TRVMirroredOperation::vertexBufferArray[16] = {-1, -1, 0, 1, 1, -1, 1, 1, -1, 1, 0, 0, 1, 1, 1, 0};
// Same positions as the upright quad with u swapped between 0 and 1, so the left edge samples the
// right side of the picture.
const float TRVMirroredOperation::vertexBufferFlipHorizontallyArray[16] = {-1, -1, 1, 1, 1, -1, 0, 1,
                                                                           -1, 1,  1, 0, 1, 1,  0, 0};

// mirrorSwitch needs isPreview_, and quadBuffer needs isMirrored_; the member declaration order
// initialises both before they are read.
TRVMirroredOperation::TRVMirroredOperation(bool isPreview)
    : isPreview_(isPreview),
      isMirrored_(mirrorSwitch()),
      pipelineState_(TRVMetalDevice::sharedMetalDevice().generateRenderPipelineState(
          "TRVMirrored", "normal_vertexPassthrough", "normal_fragmentColorConversion")),
      vertexBuffer_(quadBuffer(isMirrored_)) {}

bool TRVMirroredOperation::mirrorSwitch() const {
    auto manager = TRVConfigurationManager::sharedConfigurationManager();
    return isPreview_ ? manager->getPreviewMirrored() : manager->getEncodeMirrored();
}

std::shared_ptr<MTLBuffer> TRVMirroredOperation::quadBuffer(bool mirrored) {
    const float* quad = mirrored ? vertexBufferFlipHorizontallyArray : vertexBufferArray;
    return TRVMetalDevice::sharedMetalDevice().metalDevice()->device()->newBufferWithBytes(
        quad, sizeof vertexBufferArray, MTLResourceCPUCacheModeWriteCombined);
}

void TRVMirroredOperation::newTextureAvailable(const TRVTexture& texture, int64_t) {
    if (mirrorSwitch()) {
        processTexture(texture);
    } else {
        // With mirroring off, the incoming texture and its command buffer go on unchanged, and no
        // output texture is taken.
        nextTextureAvailable(texture);
    }
}

void TRVMirroredOperation::setupPassDescriptorForTexture(const std::shared_ptr<MTLTexture>& texture) {
    // Made once and reused; only its target texture changes per frame.
    if (!passDescriptor_) passDescriptor_ = MTLRenderPassDescriptor::renderPassDescriptor();
    auto& attachment = passDescriptor_->colorAttachments[0];
    attachment.texture = texture;
    attachment.loadAction = MTLLoadActionClear;
    // The opaque black clear is covered everywhere by the full-target quad; Store keeps the drawn
    // result for the next step.
    attachment.clearColor = MTLClearColorMake(0, 0, 0, 1);
    attachment.storeAction = MTLStoreActionStore;
}

void TRVMirroredOperation::processTexture(const TRVTexture& texture) {
    const bool on = mirrorSwitch();
    // Rebuilds only on a change, e.g. the switch turning on after the operation was built with it
    // off.
    if (on != isMirrored_) {
        isMirrored_ = on;
        // A new buffer: frames already encoded keep theirs.
        vertexBuffer_ = quadBuffer(isMirrored_);
    }
    const auto& source = texture.texture();
    const auto& commandBuffer = texture.commandBuffer();
    if (!source || !commandBuffer || !pipelineState_) {
        nextTextureAvailable(texture);
        return;
    }
    width_ = static_cast<int64_t>(source->width());
    height_ = static_cast<int64_t>(source->height());
    // Taken fresh each frame, so a texture still held by an earlier frame or receiver is never
    // drawn over.
    outputTexture_ = textures_.take(source->width(), source->height());
    if (!outputTexture_) {
        nextTextureAvailable(texture);
        return;
    }
    setupPassDescriptorForTexture(outputTexture_);
    auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(*passDescriptor_);
    if (!encoder) {
        nextTextureAvailable(texture);
        return;
    }
    encoder->setLabel("TRVMirrored");
    encoder->pushDebugGroup("TRVMirroredGroup");
    encoder->setRenderPipelineState(pipelineState_);
    encoder->setVertexBuffer(vertexBuffer_, 0, 0);
    encoder->setFragmentTexture(source, 0);
    // Four vertices as a triangle strip make the two triangles of the full quad.
    encoder->drawPrimitives(MTLPrimitiveTypeTriangleStrip, 0, 4, 1);
    encoder->popDebugGroup();
    encoder->endEncoding();
    // The output keeps the input's orientation, time and command buffer, so later steps record
    // into the same frame.
    nextTextureAvailable(
        TRVTexture::initWithOrientation(texture.orientation(), outputTexture_, texture.frameTime(), commandBuffer));
}
