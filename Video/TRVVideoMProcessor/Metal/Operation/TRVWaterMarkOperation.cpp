/*
 * Blends up to two watermarks over the picture in place, each in its own render pass in the
 * frame's command buffer, then passes the same texture on. The constructor builds the quad buffer,
 * and loadWaterMarkAssets builds a blending pipeline and a clamping linear sampler from the
 * device's default library. For each frame, the configuration manager decides whether any mark is
 * on and whether each may be drawn on this branch, supplies its texture and viewport, and advances
 * the animated mark. drawMark issues the pass for one mark.
 */
#include "Video/TRVVideoMProcessor/Metal/Operation/TRVWaterMarkOperation.h"

#include "Video/TRVVideoBasic/Base/Metal/TRVMetalDevice.h"
#include "Video/TRVVideoMProcessor/Base/TRVConfigurationManager.h"

const float TRVWaterMarkOperation::waterMarkVertexArray[16] = {-1, -1, 0, 0, 1, -1, 1, 0, -1, 1, 0, 1, 1, 1, 1, 1};

TRVWaterMarkOperation::TRVWaterMarkOperation(bool isPreview) : isPreview_(isPreview) {
    // Built once; both marks use this quad, and only the viewport places it.
    waterMarkVertexBuffer_ = TRVMetalDevice::sharedMetalDevice().metalDevice()->device()->newBufferWithBytes(
        waterMarkVertexArray, sizeof waterMarkVertexArray, MTLResourceCPUCacheModeWriteCombined);
    loadWaterMarkAssets();
}

void TRVWaterMarkOperation::loadWaterMarkAssets() {
    const auto& rendering = *TRVMetalDevice::sharedMetalDevice().metalDevice();
    const auto& library = rendering.defaultLibrary();
    MTLRenderPipelineDescriptor descriptor;
    descriptor.label = "TRVMPWaterMarkPipelineDescriptor";
    // Without a library or either function, the pipeline stays null and drawMark draws nothing,
    // while the picture still goes on.
    descriptor.vertexFunction = library ? library->newFunctionWithName("water_vertexPassthrough") : nullptr;
    descriptor.fragmentFunction = library ? library->newFunctionWithName("water_fragmentColorConversion") : nullptr;
    auto& colour = descriptor.colorAttachments[0];
    colour.pixelFormat = MTLPixelFormatBGRA8Unorm;
    colour.blendingEnabled = true;
    colour.rgbBlendOperation = MTLBlendOperationAdd;
    colour.alphaBlendOperation = MTLBlendOperationAdd;
    // One on the source and one-minus-source-alpha on the destination takes the mark's colour as
    // already multiplied by its alpha. For example, a mark texel (0.5, 0.5, 0.5, 0.5) over white
    // gives 0.5 + 1 × 0.5 = 1.0 per channel.
    colour.sourceRGBBlendFactor = MTLBlendFactorOne;
    colour.sourceAlphaBlendFactor = MTLBlendFactorOne;
    colour.destinationRGBBlendFactor = MTLBlendFactorOneMinusSourceAlpha;
    colour.destinationAlphaBlendFactor = MTLBlendFactorOneMinusSourceAlpha;
    descriptor.depthAttachmentPixelFormat = MTLPixelFormatInvalid;
    if (descriptor.vertexFunction && descriptor.fragmentFunction) {
        waterMarkPipelineState_ = rendering.device()->newRenderPipelineStateWithDescriptor(descriptor, nullptr);
    }
    MTLSamplerDescriptor sampler;
    // Clamping keeps samples at a mark's border from wrapping to its opposite edge.
    sampler.rAddressMode = sampler.sAddressMode = sampler.tAddressMode = MTLSamplerAddressModeClampToEdge;
    sampler.minFilter = sampler.magFilter = MTLSamplerMinMagFilterLinear;
    sampler.mipFilter = MTLSamplerMipFilterLinear;
    waterMarkSamplerState_ = rendering.device()->newSamplerStateWithDescriptor(sampler);
}

void TRVWaterMarkOperation::setupWaterMarkPassDescriptorForTexture(const std::shared_ptr<MTLTexture>& texture) {
    // Made once and reused; only the target texture changes per frame.
    if (!waterMarkPassDescriptor_) waterMarkPassDescriptor_ = MTLRenderPassDescriptor::renderPassDescriptor();
    auto& attachment = waterMarkPassDescriptor_->colorAttachments[0];
    attachment.texture = texture;
    // Load, not Clear: the picture already in the texture must survive for the mark to be blended
    // over it, so the clear colour goes unused.
    attachment.loadAction = MTLLoadActionLoad;
    attachment.clearColor = MTLClearColorMake(0, 0, 0, 1);
    attachment.storeAction = MTLStoreActionStore;
}

void TRVWaterMarkOperation::drawMark(const std::shared_ptr<MTLCommandBuffer>& commandBuffer,
                                     const std::shared_ptr<MTLTexture>& mark, const MTLViewport& viewport,
                                     const char* label, const char* group) {
    // A missing pipeline or mark texture (e.g. an animated image not loaded yet) skips only this
    // mark.
    if (!waterMarkPipelineState_ || !mark) return;
    auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(*waterMarkPassDescriptor_);
    if (!encoder) return;
    encoder->setLabel(label);
    encoder->pushDebugGroup(group);
    encoder->setRenderPipelineState(waterMarkPipelineState_);
    encoder->setVertexBuffer(waterMarkVertexBuffer_, 0, 0);
    encoder->setFragmentTexture(mark, 0);
    encoder->setFragmentSamplerState(waterMarkSamplerState_, 0);
    // The viewport places and scales the quad, so the mark fills its configured rectangle rather
    // than the whole picture.
    encoder->setViewport(viewport);
    encoder->drawPrimitives(MTLPrimitiveTypeTriangleStrip, 0, 4, 1);
    encoder->popDebugGroup();
    encoder->endEncoding();
}

void TRVWaterMarkOperation::newTextureAvailable(const TRVTexture& texture, int64_t) {
    auto manager = TRVConfigurationManager::sharedConfigurationManager();
    const auto& s = *manager->getSWaterMarkConfiguration();
    const auto& d = *manager->getDWaterMarkConfiguration();
    const auto& picture = texture.texture();
    // With both marks off, or nothing to draw into, the frame goes on untouched.
    if ((!s.openWaterMark && !d.openDynamicWaterMark) || !picture || !texture.commandBuffer()) {
        nextTextureAvailable(texture);
        return;
    }
    // Reported to the manager on every frame, before the checks and viewport getters below are
    // called.
    manager->updateVideoFrameSize(
        CGSizeMake(static_cast<double>(picture->width()), static_cast<double>(picture->height())));
    // The target is the incoming picture itself, so both passes draw into it and the same
    // TRVTexture goes on.
    setupWaterMarkPassDescriptorForTexture(picture);
    // Static first, then animated, so the animated mark lies on top where the two overlap.
    if (manager->staticWaterMarkDrawable(isPreview_)) {
        drawMark(texture.commandBuffer(), manager->getSWaterMarkTexture(), manager->getSWaterMarkViewport(),
                 "TRVMPWaterMarkRenderEncoder", "TRVMPWaterMarkRenderEncoderDebugGroup");
    }
    if (manager->dynamicWaterMarkDrawable(isPreview_)) {
        drawMark(texture.commandBuffer(), manager->currentDynamicMTLTexture(), manager->getDWaterMarkViewport(),
                 "TRVMPDWaterMarkRenderEncoder", "TRVMPDWaterMarkRenderEncoderDebugGroup");
        // Called whenever this branch may draw the animated mark, even when drawMark skipped it
        // for a missing texture.
        manager->advanceDynamicWaterMark();
    }
    nextTextureAvailable(texture);
}
