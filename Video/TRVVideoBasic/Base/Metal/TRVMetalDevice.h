#pragma once
// The process-wide Metal device of the processing module (made once, never released): all
// Metal objects of the module are made on its device and its one command queue.

#include <memory>
#include <string>

#include "Platform/Metal/Metal.h"
#include "Video/TRVVideoBasic/Base/Metal/TRVMetalRenderingDevice.h"

class TRVMetalDevice {
public:
    static TRVMetalDevice& sharedMetalDevice();

    const std::shared_ptr<TRVMetalRenderingDevice>& metalDevice() const { return metalDevice_; }

    // A pipeline over the two functions of the library, rendering into BGRA8Unorm; null (and
    // "Metal: Failed to create pipeline state. %@" logged) when it cannot be made.
    std::shared_ptr<MTLRenderPipelineState> generateRenderPipelineState(const std::string& label,
                                                                        const std::string& vertexFunctionName,
                                                                        const std::string& fragmentFunctionName) const;
    // The same on a given rendering device.
    static std::shared_ptr<MTLRenderPipelineState> generateRenderPipelineState(
        const TRVMetalRenderingDevice& device, const std::string& label, const std::string& vertexFunctionName,
        const std::string& fragmentFunctionName);

    TRVMetalDevice();

private:
    std::shared_ptr<TRVMetalRenderingDevice> metalDevice_;
};
