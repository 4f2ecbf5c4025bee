#pragma once
// A graph step of the generic kit: named by its vertex and fragment functions, it gathers one
// texture per input, and once every input 0 ... maximumInputs - 1 of a frame has arrived renders
// them (with its uniforms) into a new texture in a command buffer of its own, commits it and
// passes the new texture on. A frame that lacks an input, input 0 among them, is not rendered.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Platform/Dispatch/Dispatch.h"
#include "Video/TRVVideoBasic/Base/Metal/TRVMetalRenderingDevice.h"
#include "Video/TRVVideoMProcessor/Base/Operation/TRVImageConsumer.h"
#include "Video/TRVVideoMProcessor/Base/Operation/TRVImageSource.h"
#include "Video/TRVVideoMProcessor/Metal/Kit/TRVShaderUniformSettings.h"

class TRVBasicOperation : public TRVImageSource, public TRVImageConsumer {
public:
    // On the processing module's Metal device, or on the given rendering device.
    TRVBasicOperation(const std::string& vertexFunctionName, const std::string& fragmentFunctionName,
                      const std::string& operationName, int64_t numberOfInputs,
                      std::shared_ptr<TRVMetalRenderingDevice> device = nullptr);

    void newTextureAvailable(const TRVTexture& texture, int64_t fromSourceIndex) override;
    void removeTransientInputs();
    void transmitPreviousImage(const std::shared_ptr<TRVImageConsumer>&, int64_t) override {}

    const std::shared_ptr<TRVShaderUniformSettings>& uniformSettings() const { return uniformSettings_; }
    const std::shared_ptr<MTLRenderPipelineState>& renderPipelineState() const { return renderPipelineState_; }
    const std::string& operationName() const { return operationName_; }
    bool useNormalizedTextureCoordinates() const { return useNormalizedTextureCoordinates_; }
    void setUseNormalizedTextureCoordinates(bool use) { useNormalizedTextureCoordinates_ = use; }

private:
    std::shared_ptr<TRVMetalRenderingDevice> device_;
    std::string operationName_;
    std::shared_ptr<MTLRenderPipelineState> renderPipelineState_;
    std::shared_ptr<TRVShaderUniformSettings> uniformSettings_;
    dispatch_semaphore_t textureInputSemaphore_;  // guards inputTextures_ and the render
    std::map<int64_t, TRVTexture> inputTextures_;
    bool useNormalizedTextureCoordinates_ = true;
};
