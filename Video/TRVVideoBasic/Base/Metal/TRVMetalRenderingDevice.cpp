/*
 * Builds a rendering device from the system default Metal device, plus a command queue only when
 * that device exists, and a library looked up by name in the shader registry.
 */
#include "Video/TRVVideoBasic/Base/Metal/TRVMetalRenderingDevice.h"

#include "Video/TRVVideoBasic/Base/Metal/TRVShaderResources.h"

TRVMetalRenderingDevice::TRVMetalRenderingDevice()
    : TRVMetalRenderingDevice(TRVShaderResources::libraryNamed("ZemBrixJXShader")) {}

TRVMetalRenderingDevice::TRVMetalRenderingDevice(std::shared_ptr<MTLLibrary> library)
    : device_(MTLCreateSystemDefaultDevice()),
      commandQueue_(device_ ? device_->newCommandQueue() : nullptr),
      defaultLibrary_(std::move(library)) {}
