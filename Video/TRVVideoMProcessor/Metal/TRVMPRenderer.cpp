/*
 * Draws each frame's crop rectangle into a BGRA texture and hands it to the graph, and builds the
 * preview and encode branches behind it. addRenderingDestination must run first: it fetches the
 * shared device, queue and library, wires the fan-out and both branches, and makes the pipeline
 * state. drawFrame then calls setupTexturesForFrame, which depends on getWidth and may rebuild the
 * quad and the input texture. render then encodes the draw, passes the texture on and commits one
 * command buffer per frame. A semaphore, signalled by each buffer's completion handler, limits how
 * many of those buffers the GPU holds at once.
 */
#include "Video/TRVVideoMProcessor/Metal/TRVMPRenderer.h"

#include "Video/TRVVideoBasic/Base/Metal/TRVMetalDevice.h"
#include "Video/TRVVideoBasic/Common/TRVVertexData.h"
#include "Video/TRVVideoMProcessor/Base/TRVTextureLoader.h"
#include "Video/TRVVideoMProcessor/Metal/Operation/TRVByPassFlowOperation.h"
#include "Video/TRVVideoMProcessor/Metal/Operation/TRVEncodeOperation.h"
#include "Video/TRVVideoMProcessor/Metal/Operation/TRVMirroredOperation.h"
#include "Video/TRVVideoMProcessor/Metal/Operation/TRVPreviewOperation.h"
#include "Video/TRVVideoMProcessor/Metal/Operation/TRVWaterMarkOperation.h"

// The semaphore starts at kMaximumFramesInFlight, so render can begin that many command buffers
// before a wait blocks.
TRVMPRenderer::TRVMPRenderer() : inflightSemaphore_(dispatch_semaphore_create(kMaximumFramesInFlight)) {}

TRVMPRenderer::~TRVMPRenderer() = default;

void TRVMPRenderer::setupMetal() {
    // Taken from the shared Metal device. loadAssets fails while the device or library is still
    // null, which is why addRenderingDestination calls this first.
    const auto& rendering = *TRVMetalDevice::sharedMetalDevice().metalDevice();
    device_ = rendering.device();
    commandQueue_ = rendering.commandQueue();
    defaultLibrary_ = rendering.defaultLibrary();
}

bool TRVMPRenderer::addRenderingDestination() {
    setupMetal();
    bypassFlowOperation_ = std::make_shared<TRVByPassFlowOperation>();
    previewMirroredOperation_ = std::make_shared<TRVMirroredOperation>(true);
    previewWaterMarkOperation_ = std::make_shared<TRVWaterMarkOperation>(true);
    previewOperation_ = std::make_shared<TRVPreviewOperation>();
    // The output steps hold the head only weakly, so the head owning them forms no cycle.
    // shared_from_this needs the head to be owned by a shared_ptr already, as the create functions
    // in TRVMPVideoView arrange with make_shared.
    previewOperation_->setDelegate(std::weak_ptr<TRVPreviewOperationDelegate>(shared_from_this()));
    encodeMirroredOperation_ = std::make_shared<TRVMirroredOperation>(false);
    encodeWaterMarkOperation_ = std::make_shared<TRVWaterMarkOperation>(false);
    encodeOperation_ = std::make_shared<TRVEncodeOperation>();
    encodeOperation_->setDelegate(std::weak_ptr<TRVEncodeOperationDelegate>(shared_from_this()));

    // Index 1 on the fan-out marks the encode branch; every other link uses index 0.
    addTarget(bypassFlowOperation_, 0);
    bypassFlowOperation_->addTarget(previewMirroredOperation_, 0);
    bypassFlowOperation_->addTarget(encodeMirroredOperation_, 1);
    previewMirroredOperation_->addTarget(previewWaterMarkOperation_, 0);
    encodeMirroredOperation_->addTarget(encodeWaterMarkOperation_, 0);
    previewWaterMarkOperation_->addTarget(previewOperation_, 0);
    encodeWaterMarkOperation_->addTarget(encodeOperation_, 0);

    if (!loadAssets()) return false;
    // A 64-byte placeholder, the size of the 16-float quad, until the first frame's geometry
    // replaces it.
    vertexBuffer_ = device_->newBufferWithLength(64, MTLResourceCPUCacheModeWriteCombined);
    return true;
}

bool TRVMPRenderer::loadAssets() {
    if (!defaultLibrary_ || !device_) return false;
    MTLRenderPipelineDescriptor descriptor;
    descriptor.label = "TRVMPPipelineDescriptor";
    // prefixShader lets a subclass pick its own variant of both shader functions; the base prefix
    // is empty.
    descriptor.vertexFunction = defaultLibrary_->newFunctionWithName(prefixShader() + "vertexPassthrough");
    descriptor.fragmentFunction = defaultLibrary_->newFunctionWithName(prefixShader() + "fragmentColorConversion");
    if (!descriptor.vertexFunction || !descriptor.fragmentFunction) return false;
    descriptor.colorAttachments[0].pixelFormat = MTLPixelFormatBGRA8Unorm;
    descriptor.depthAttachmentPixelFormat = MTLPixelFormatInvalid;
    pipelineState_ = device_->newRenderPipelineStateWithDescriptor(descriptor, nullptr);
    return pipelineState_ != nullptr;
}

// The base reports no size, so with it every frame stops in setupTexturesForFrame and nothing is
// drawn; subclasses override this.
bool TRVMPRenderer::getWidth(int32_t*, int32_t*, int32_t*, int32_t*, int32_t*, int32_t*,
                             const TRVVideoRenderFrame&) const {
    return false;
}

bool TRVMPRenderer::setupTexturesForFrame(const TRVVideoRenderFrame& frame) {
    // A set override wins over the frame's own rotation, and it is also what goes into the
    // geometry cache.
    const int64_t rotation = rotationOverride_ ? *rotationOverride_ : frame.rotation();
    int32_t width = 0, height = 0, cropWidth = 0, cropHeight = 0, cropX = 0, cropY = 0;
    if (!getWidth(&width, &height, &cropWidth, &cropHeight, &cropX, &cropY, frame)) return false;
    const bool changed = geometry_.update(
        {width, height, cropWidth, cropHeight, cropX, cropY, rotation, frame.flipMode(), frame.fillMode(), CGRectZero});
    // Unchanged geometry reuses the quad and the texture. The first frame always builds them,
    // because inputTexture_ is still null.
    if (!changed && inputTexture_) return true;
    // 16 floats: four vertices of four floats each, drawn later as one four-vertex triangle strip.
    float quad[16] = {};
    TRVRenderVertexData(cropX, cropY, cropWidth, cropHeight, static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                        static_cast<TRVVideoRotation>(rotation), frame.flipMode(), frame.fillMode(), CGRectZero, frame,
                        quad);
    // A new buffer: frames already encoded keep the one they were encoded with.
    vertexBuffer_ = device_->newBufferWithBytes(quad, sizeof quad, MTLResourceCPUCacheModeWriteCombined);
    // The target is sized to the crop, not to the full frame: a 1920x1080 frame cropped to
    // 1280x720 gets a 1280x720 texture. A crop under one pixel yields no texture, so the frame is
    // skipped.
    inputTexture_ = TRVTextureLoader::texture2DWithBlankSize(CGSizeMake(cropWidth, cropHeight), commandQueue_);
    return inputTexture_ != nullptr;
}

void TRVMPRenderer::uploadTexturesToRenderEncoder(MTLRenderCommandEncoder&) {}

void TRVMPRenderer::setBranches(bool preview, bool encode) {
    if (bypassFlowOperation_) bypassFlowOperation_->setBranches(preview, encode);
}

void TRVMPRenderer::drawFrame(const std::shared_ptr<TRVVideoRenderFrame>& frame) {
    // Nothing is drawn without a frame, before setup has found a device, or when the textures
    // cannot be made.
    if (frame && device_ && setupTexturesForFrame(*frame)) render(*frame);
}

void TRVMPRenderer::setupRenderPassDescriptorForTexture(const std::shared_ptr<MTLTexture>& texture) {
    // The descriptor is made once and reused; only its attachment texture changes from frame to
    // frame.
    if (!renderPassDescriptor_) renderPassDescriptor_ = MTLRenderPassDescriptor::renderPassDescriptor();
    auto& attachment = renderPassDescriptor_->colorAttachments[0];
    attachment.texture = texture;
    // Clearing to opaque black leaves any part of the texture the quad does not cover black.
    attachment.loadAction = MTLLoadActionClear;
    attachment.clearColor = MTLClearColorMake(0, 0, 0, 1);
    attachment.storeAction = MTLStoreActionStore;
}

void TRVMPRenderer::render(const TRVVideoRenderFrame& frame) {
    // Blocks the processing queue while kMaximumFramesInFlight buffers are still not completed.
    dispatch_semaphore_wait(inflightSemaphore_, DISPATCH_TIME_FOREVER);
    auto commandBuffer = commandQueue_->commandBuffer();
    commandBuffer->setLabel("TRVMPMainCommandBuffer");
    commandBuffer->addCompletedHandler(
        [semaphore = inflightSemaphore_](MTLCommandBuffer&) { dispatch_semaphore_signal(semaphore); });

    // The head renders into its own input texture, which then becomes the source texture for the
    // graph.
    setupRenderPassDescriptorForTexture(inputTexture_);
    auto encoder = commandBuffer->renderCommandEncoderWithDescriptor(*renderPassDescriptor_);
    encoder->setLabel("TRVMPRenderEncoder");
    encoder->pushDebugGroup("TRVMPRenderEncoderDebugGroup");
    encoder->setRenderPipelineState(pipelineState_);
    encoder->setVertexBuffer(vertexBuffer_, 0, 0);
    uploadTexturesToRenderEncoder(*encoder);
    encoder->drawPrimitives(MTLPrimitiveTypeTriangleStrip, 0, 4, 1);
    encoder->popDebugGroup();
    encoder->endEncoding();

    // The texture carries the command buffer so the graph's steps encode into it. commit comes
    // after updateTargetsWithTexture so their work goes into the same submission.
    outputTexture_ = TRVTexture::initWithOrientation(0, inputTexture_, frame.frameTime(), commandBuffer);
    updateTargetsWithTexture(outputTexture_);
    commandBuffer->commit();
}

void TRVMPRenderer::trvEncodeOperation(const CVPixelBufferRef& pixelBuffer, CMTime frameTime) {
    // Results reach the front only while its weak delegate is alive; otherwise they are dropped.
    if (auto receiver = delegate()) receiver->trvMPProcessor(pixelBuffer, frameTime);
}

void TRVMPRenderer::trvPreviewOperation(const TRVTexture& texture, CMTime) {
    if (auto receiver = delegate()) receiver->trvMPProcessorRender(texture.texture());
}
