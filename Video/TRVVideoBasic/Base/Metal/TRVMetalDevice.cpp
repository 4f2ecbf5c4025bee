/*
 * Holds the process-wide rendering device and builds render pipeline states from a vertex and a
 * fragment function named in its library. The instance method forwards to the static one with its
 * own device, so code holding another rendering device can call the static form directly. A
 * missing library, a missing function or a missing system device each yield null plus one log
 * line, never an exception.
 */
#include "Video/TRVVideoBasic/Base/Metal/TRVMetalDevice.h"

#include "Platform/CoreFoundation/Immortal.h"
#include "Platform/Foundation/NSLog.h"

TRVMetalDevice& TRVMetalDevice::sharedMetalDevice() {
    // Initialised on the first call only; C++ runs a function-local static's initialisation once
    // even when first calls race.
    static const Immortal<TRVMetalDevice> instance;
    return *instance;
}

TRVMetalDevice::TRVMetalDevice() : metalDevice_(std::make_shared<TRVMetalRenderingDevice>()) {}

std::shared_ptr<MTLRenderPipelineState> TRVMetalDevice::generateRenderPipelineState(
    const std::string& label, const std::string& vertexFunctionName, const std::string& fragmentFunctionName) const {
    return generateRenderPipelineState(*metalDevice_, label, vertexFunctionName, fragmentFunctionName);
}

std::shared_ptr<MTLRenderPipelineState> TRVMetalDevice::generateRenderPipelineState(
    const TRVMetalRenderingDevice& device, const std::string& label, const std::string& vertexFunctionName,
    const std::string& fragmentFunctionName) {
    const auto& library = device.defaultLibrary();
    MTLRenderPipelineDescriptor descriptor;
    descriptor.label = label;
    // A null library leaves both functions null, so the missing-function branch below then reports
    // the vertex function's name.
    descriptor.vertexFunction = library ? library->newFunctionWithName(vertexFunctionName) : nullptr;
    descriptor.fragmentFunction = library ? library->newFunctionWithName(fragmentFunctionName) : nullptr;
    descriptor.colorAttachments[0].pixelFormat = MTLPixelFormatBGRA8Unorm;
    descriptor.depthAttachmentPixelFormat = MTLPixelFormatInvalid;
    descriptor.rasterSampleCount = 1;
    NSErrorPtr error;
    std::shared_ptr<MTLRenderPipelineState> state;
    if (!descriptor.vertexFunction || !descriptor.fragmentFunction) {
        // When both functions are missing only the vertex name is reported, because the ternary
        // tests the vertex function first.
        error = NSError::make("MTLLibraryErrorDomain", 5,
                              "Function " + (descriptor.vertexFunction ? fragmentFunctionName : vertexFunctionName) +
                                  " was not found in the library");
    } else if (device.device()) {
        // Without a system device this is skipped: state stays null and error stays empty, which
        // is why the log falls back to "no Metal device".
        state = device.device()->newRenderPipelineStateWithDescriptor(descriptor, &error);
    }
    if (!state) {
        NSLog("Metal: Failed to create pipeline state. %s",
              error ? error->localizedDescription().c_str() : "no Metal device");
    }
    return state;
}
