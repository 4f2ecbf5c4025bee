#pragma once
// The compiled Metal shader libraries that ship with the framework, by resource name: the
// bundle's "metallib" resources. "ZemBrixJXShader" holds the processing module's function pairs
// (prefix + "vertexPassthrough", prefix + "fragmentColorConversion" for the prefixes "i420_",
// "nv12_", "rgb_", "normal_" and "water_"). A host may replace or remove a resource before the
// Metal device is first used.

#include <memory>
#include <string>

#include "Platform/Metal/Metal.h"

class TRVShaderResources {
public:
    // Null when the bundle holds no library of that name.
    static std::shared_ptr<MTLLibrary> libraryNamed(const std::string& name);
    static void setLibrary(const std::string& name, std::shared_ptr<MTLLibrary> library);
    static void removeLibrary(const std::string& name);

    // The library the framework is built with.
    static std::shared_ptr<MTLLibrary> zemBrixJXShader();
};
