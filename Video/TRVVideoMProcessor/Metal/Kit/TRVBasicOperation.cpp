/*
 * Implements the generic kit's graph step. The constructor builds the pipeline and its uniform
 * store from the named functions. newTextureAvailable collects textures by input index under a
 * semaphore and renders once inputs 0 … maximumInputs − 1 are all held. It then drops those inputs
 * and forwards the result; the semaphore is released before targets are called.
 */
#include "Video/TRVVideoMProcessor/Metal/Kit/TRVBasicOperation.h"

#include "Video/TRVVideoBasic/Base/Metal/TRVMetalDevice.h"
#include "Video/TRVVideoMProcessor/Base/Operation/TRVImageOrientationUtil.h"
#include "Video/TRVVideoMProcessor/Metal/Kit/TRVMetalRendering.h"

// A null device falls back to the processing module's shared Metal device.
TRVBasicOperation::TRVBasicOperation(const std::string& vertexFunctionName, const std::string& fragmentFunctionName,
                                     const std::string& operationName, int64_t numberOfInputs,
                                     std::shared_ptr<TRVMetalRenderingDevice> device)
    : device_(device ? std::move(device) : TRVMetalDevice::sharedMetalDevice().metalDevice()),
      operationName_(operationName),
      textureInputSemaphore_(dispatch_semaphore_create(1)) {
    // Set before anything else, because this count decides when a frame is complete.
    setMaximumInputs(numberOfInputs);
    // When the pipeline cannot be built, the state is null and the members are empty, so
    // newTextureAvailable never renders.
    auto state =
        TRVMetalRendering::generateRenderPipelineState(*device_, vertexFunctionName, fragmentFunctionName, operationName);
    renderPipelineState_ = state.pipelineState;
    uniformSettings_ = TRVShaderUniformSettings::initWithUniformLookupTable(state.structMembers);
}

// Only indices 0 … maximumInputs − 1 are erased, so the next frame must deliver each of them
// again.
void TRVBasicOperation::removeTransientInputs() {
    for (int64_t i = 0; i < maximumInputs(); ++i) inputTextures_.erase(i);
}

void TRVBasicOperation::newTextureAvailable(const TRVTexture& texture, int64_t fromSourceIndex) {
    dispatch_semaphore_wait(textureInputSemaphore_, DISPATCH_TIME_FOREVER);
    inputTextures_[fromSourceIndex] = texture;
    // With a maximum of zero inputs, no frame ever counts as complete.
    bool complete = maximumInputs() >= 1;
    for (int64_t i = 0; i < maximumInputs() && complete; ++i) complete = inputTextures_.count(i) != 0;
    if (complete && renderPipelineState_) {
        const TRVTexture first = inputTextures_.at(0);
        // The output takes input 0's size, turned upright. For example, 1920×1080 with a rotation
        // that flips dimensions gives a 1080×1920 output.
        const int64_t rotation = TRVImageOrientationUtil::rotationNeeded(first.orientation(), 0);
        size_t width = first.texture() ? first.texture()->width() : 0;
        size_t height = first.texture() ? first.texture()->height() : 0;
        if (TRVImageOrientationUtil::flipsDimensions(rotation)) std::swap(width, height);
        // setFloat only queues the write; restoreShaderSettings inside metalRender waits for the
        // queue, so this frame's draw uses the value.
        if (uniformSettings_->usesAspectRatio()) uniformSettings_->setFloat(first.aspectRatio(rotation), "aspectRatio");
        auto commandBuffer = device_->commandQueue()->commandBuffer();
        const TRVTexture output = TRVTexture::initWithOrientation(0, width, height, first.frameTime(), commandBuffer);
        TRVMetalRendering::metalRender(commandBuffer, renderPipelineState_, *uniformSettings_, inputTextures_,
                                       useNormalizedTextureCoordinates_, TRVMetalRendering::standardImageVertices,
                                       output, output.orientation());
        // Committed without waiting; consumers receive the command buffer with the texture.
        commandBuffer->commit();
        removeTransientInputs();
        // Released before forwarding, so a target that feeds this step again does not block on the
        // semaphore.
        dispatch_semaphore_signal(textureInputSemaphore_);
        if (output.texture()) updateTargetsWithTexture(output);
        return;
    }
    dispatch_semaphore_signal(textureInputSemaphore_);
}
