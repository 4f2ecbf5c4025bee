/*
 * Draws render frames into an MTKView with Metal. The base renderer takes the shared device and
 * command queue, builds a pipeline from shader functions named with the subclass's prefix, and
 * keeps a 16-float vertex quad that is rebuilt only when the frame geometry or view bounds change.
 * drawFrame reports the start, lets the subclass measure the picture and prepare its textures,
 * then render encodes one triangle strip with those textures bound and presents the drawable. A
 * semaphore of one keeps at most one command buffer in flight, and its completion reports the end
 * of the draw.
 */
#include "Video/TRVVideoRender/Metal/TRVMTLRenderer.h"

#include "Video/TRVVideoBasic/Base/Metal/TRVMetalDevice.h"
#include "Video/TRVVideoBasic/Common/TRVMTLTexture.h"
#include "Video/TRVVideoBasic/Common/TRVPixelBuffer.h"
#include "Video/TRVVideoBasic/Common/TRVVertexData.h"
#include "Video/TRVVideoBasic/Common/TRVVideoViewDelegate.h"

// Count 1: render waits on it before each command buffer, and that buffer's completion handler
// signals it, so a second draw blocks until the first has finished on the GPU.
TRVMTLRenderer::TRVMTLRenderer() : inflightSemaphore_(dispatch_semaphore_create(1)) {}

bool TRVMTLRenderer::addRenderingDestination(const std::shared_ptr<MTKView>& view) {
    // Every renderer takes the same device and command queue from the shared Metal device.
    const auto& rendering = *TRVMetalDevice::sharedMetalDevice().metalDevice();
    device_ = rendering.device();
    commandQueue_ = rendering.commandQueue();
    view_ = view;
    view_->setDevice(device_);
    view_->setPreferredFramesPerSecond(30);
    view_->setAutoResizeDrawable(false);
    // loadAssets: a missing function or pipeline leaves no state, unreported.
    const auto& library = rendering.defaultLibrary();
    MTLRenderPipelineDescriptor descriptor;
    descriptor.label = "TRVPipeline";
    // For example the NV12 renderer asks for "nv12_vertexPassthrough" and
    // "nv12_fragmentColorConversion"; with no library both stay null, no pipeline is made and
    // render encodes nothing.
    descriptor.vertexFunction = library ? library->newFunctionWithName(prefixShader() + "vertexPassthrough") : nullptr;
    descriptor.fragmentFunction = library ? library->newFunctionWithName(prefixShader() + "fragmentColorConversion") : nullptr;
    descriptor.colorAttachments[0].pixelFormat = view_->colorPixelFormat();
    if (descriptor.vertexFunction && descriptor.fragmentFunction) {
        pipelineState_ = device_->newRenderPipelineStateWithDescriptor(descriptor, nullptr);
    }
    // 64 bytes are exactly the 16 floats that setupTexturesForFrame writes when it builds a quad.
    vertexBuffer_ = device_->newBufferWithLength(64, MTLResourceCPUCacheModeWriteCombined);
    return true;
}

bool TRVMTLRenderer::setupTexturesForFrame(const TRVVideoRenderFrame& frame) {
    // A set rotation override wins over the frame's own rotation.
    const int64_t rotation = rotationOverride_ ? *rotationOverride_ : frame.rotation();
    int32_t width = 0, height = 0, cropWidth = 0, cropHeight = 0, cropX = 0, cropY = 0;
    // A frame whose size cannot be read is not drawn: false makes drawFrame skip render.
    if (!getWidth(&width, &height, &cropWidth, &cropHeight, &cropX, &cropY, frame)) return false;
    // When the geometry cache answers false, the quad already in vertexBuffer_ is kept and the
    // draw still goes ahead.
    if (!geometry_.update({width, height, cropWidth, cropHeight, cropX, cropY, rotation, frame.flipMode(),
                           frame.fillMode(), viewBounds_})) {
        return true;
    }
    // 16 floats for the four vertices of the strip drawn in render.
    float quad[16] = {};
    TRVRenderVertexData(cropX, cropY, cropWidth, cropHeight, static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                        static_cast<TRVVideoRotation>(rotation), frame.flipMode(), frame.fillMode(), viewBounds_, frame,
                        quad);
    // A new buffer: the draw still in flight keeps its own.
    vertexBuffer_ = device_->newBufferWithBytes(quad, sizeof quad, MTLResourceCPUCacheModeWriteCombined);
    return true;
}

void TRVMTLRenderer::drawFrame(const std::shared_ptr<TRVVideoRenderFrame>& frame) {
    // Reported for every call, even when the frame then turns out not to be drawable.
    if (auto receiver = delegate_.lock()) receiver->renderReallyBegin(TRVRenderTimeMs());
    // device_ is null until addRenderingDestination has run, so no draw happens before that.
    if (frame && device_ && setupTexturesForFrame(*frame)) render();
}

void TRVMTLRenderer::render() {
    // Blocks the caller without a timeout until the previous command buffer has completed.
    dispatch_semaphore_wait(inflightSemaphore_, DISPATCH_TIME_FOREVER);
    auto commandBuffer = commandQueue_->commandBuffer();
    commandBuffer->setLabel("TRVCommandBuffer");
    // The handler may run after the renderer is gone: it holds the renderer weakly and the
    // semaphore by value, so the signal still happens.
    std::weak_ptr<TRVMTLRenderer> weakSelf = weak_from_this();
    commandBuffer->addCompletedHandler([weakSelf, semaphore = inflightSemaphore_](MTLCommandBuffer&) {
        if (auto self = weakSelf.lock()) {
            if (auto receiver = self->delegate_.lock()) receiver->renderReallyEnd(TRVRenderTimeMs());
        }
        dispatch_semaphore_signal(semaphore);
    });
    // With no view or no render pass (no drawable at the moment) nothing is encoded or presented.
    auto pass = view_ ? view_->currentRenderPassDescriptor() : nullptr;
    if (pass && pipelineState_) {
        auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(*pass);
        encoder->setLabel("TRVEncoder");
        encoder->pushDebugGroup("TRVDrawFrame");
        encoder->setRenderPipelineState(pipelineState_);
        encoder->setVertexBuffer(vertexBuffer_, 0, 0);
        // The subclass binds its fragment textures here, after the pipeline and the quad at vertex
        // buffer index 0.
        uploadTexturesToRenderEncoder(*encoder);
        // Four vertices in a triangle strip make two triangles covering the quad.
        encoder->drawPrimitives(MTLPrimitiveTypeTriangleStrip, 0, 4, 1);
        encoder->popDebugGroup();
        encoder->endEncoding();
        MTLCommandBufferPresentDrawable(*commandBuffer, view_->currentDrawable());
    }
    // Committed also without a pass, so that the completion frees the next draw.
    commandBuffer->commit();
}

// ---- I420 ----

bool TRVMTLI420Renderer::getWidth(int32_t* width, int32_t* height, int32_t* cropWidth, int32_t* cropHeight,
                                  int32_t* cropX, int32_t* cropY, const TRVVideoRenderFrame& frame) const {
    // Only requires a buffer; the whole frame is the picture, with no crop.
    if (!frame.buffer()) return false;
    *width = *cropWidth = static_cast<int32_t>(frame.width());
    *height = *cropHeight = static_cast<int32_t>(frame.height());
    *cropX = *cropY = 0;
    return true;
}

bool TRVMTLI420Renderer::setupTexturesForFrame(const TRVVideoRenderFrame& frame) {
    if (!TRVMTLRenderer::setupTexturesForFrame(frame) || !currentMetalDevice()) return false;
    // Textures are prepared only after the base has checked the frame size and kept the quad.
    return planes_.upload(*currentMetalDevice(), frame);
}

void TRVMTLI420Renderer::uploadTexturesToRenderEncoder(MTLRenderCommandEncoder& encoder) { planes_.bind(encoder); }

// ---- pixel buffers ----

bool TRVMTLPixelBufferRenderer::getWidth(int32_t* width, int32_t* height, int32_t* cropWidth, int32_t* cropHeight,
                                         int32_t* cropX, int32_t* cropY, const TRVVideoRenderFrame& frame) const {
    // A frame without a TRVPixelBuffer is rejected here, before any texture work.
    auto buffer = std::dynamic_pointer_cast<TRVPixelBuffer>(frame.buffer());
    if (!buffer) return false;
    *width = static_cast<int32_t>(CVPixelBufferGetWidth(buffer->pixelBuffer()));
    *height = static_cast<int32_t>(CVPixelBufferGetHeight(buffer->pixelBuffer()));
    *cropWidth = static_cast<int32_t>(buffer->cropWidth());
    *cropHeight = static_cast<int32_t>(buffer->cropHeight());
    *cropX = static_cast<int32_t>(buffer->cropX());
    *cropY = static_cast<int32_t>(buffer->cropY());
    return true;
}

bool TRVMTLPixelBufferRenderer::setupTexturesForFrame(const TRVVideoRenderFrame& frame) {
    if (!TRVMTLRenderer::setupTexturesForFrame(frame) || !currentMetalDevice()) return false;
    // The base setup already ran getWidth, which rejects other buffers, so the cast is not null
    // here.
    auto buffer = std::dynamic_pointer_cast<TRVPixelBuffer>(frame.buffer());
    // One texture for each plane view of the subclass, for example R8 on plane 0 and RG8 on plane
    // 1 for NV12; an empty list counts as failure.
    textures_ = TRVMetalTexturesOverPlanes(textureCache_, currentMetalDevice(), buffer->pixelBuffer(), planeViews());
    return !textures_.empty();
}

void TRVMTLPixelBufferRenderer::uploadTexturesToRenderEncoder(MTLRenderCommandEncoder& encoder) {
    for (size_t i = 0; i < textures_.size(); ++i) encoder.setFragmentTexture(textures_[i], i);
    // The list holds the textures only from setup until they are bound for this draw.
    textures_.clear();
}

// ---- Metal textures ----

bool TRVMTLTextureRenderer::getWidth(int32_t* width, int32_t* height, int32_t* cropWidth, int32_t* cropHeight,
                                     int32_t* cropX, int32_t* cropY, const TRVVideoRenderFrame& frame) const {
    auto texture = std::dynamic_pointer_cast<TRVMTLTexture>(frame.buffer());
    // Both a buffer of another kind and a wrapper without a Metal texture are rejected.
    if (!texture || !texture->mtlTexture()) return false;
    *width = static_cast<int32_t>(texture->mtlTexture()->width());
    *height = static_cast<int32_t>(texture->mtlTexture()->height());
    *cropWidth = static_cast<int32_t>(texture->cropWidth());
    *cropHeight = static_cast<int32_t>(texture->cropHeight());
    *cropX = static_cast<int32_t>(texture->cropX());
    *cropY = static_cast<int32_t>(texture->cropY());
    return true;
}

bool TRVMTLTextureRenderer::setupTexturesForFrame(const TRVVideoRenderFrame& frame) {
    if (!TRVMTLRenderer::setupTexturesForFrame(frame)) return false;
    // Reached only after getWidth in the base setup accepted a TRVMTLTexture, so the cast
    // succeeds.
    texture_ = std::dynamic_pointer_cast<TRVMTLTexture>(frame.buffer())->mtlTexture();
    return texture_ != nullptr;
}

void TRVMTLTextureRenderer::uploadTexturesToRenderEncoder(MTLRenderCommandEncoder& encoder) {
    // Bound at fragment index 0, like the single RGB pixel-buffer texture.
    encoder.setFragmentTexture(texture_, 0);
}
