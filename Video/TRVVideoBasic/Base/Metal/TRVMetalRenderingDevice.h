#pragma once
// The Metal device of the processing module: the system device, its one command queue and the
// shader library "ZemBrixJXShader" of the framework's resources (null when the resource is
// missing; every pipeline request then fails).

#include <memory>
#include <string>

#include "Platform/Metal/Metal.h"

class TRVMetalRenderingDevice {
public:
    // Takes the library from the framework's resources.
    TRVMetalRenderingDevice();
    // Over a library of the caller's (may be null).
    explicit TRVMetalRenderingDevice(std::shared_ptr<MTLLibrary> library);

    const std::shared_ptr<MTLDevice>& device() const { return device_; }
    const std::shared_ptr<MTLCommandQueue>& commandQueue() const { return commandQueue_; }
    const std::shared_ptr<MTLLibrary>& defaultLibrary() const { return defaultLibrary_; }

private:
    std::shared_ptr<MTLDevice> device_;
    std::shared_ptr<MTLCommandQueue> commandQueue_;
    std::shared_ptr<MTLLibrary> defaultLibrary_;
};
