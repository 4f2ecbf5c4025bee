#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUImageLookupFilter.h"

#include <string>

namespace {
const std::string& formatText() {
    static const std::string text = IGLookupFragmentShader("ratio%i");
    return text;
}
}  // namespace

const char* const kTRVZEMBSRIXImageLookupFragmentShaderFormat = formatText().c_str();

// The format's shader with n in both placeholders is the library's look-up shader with its weight
// in "ratio<n>".
TRVGPUImageLookupFilter::TRVGPUImageLookupFilter(float ratio, int textureIdx)
    : IGLookupFilter("ratio" + std::to_string(textureIdx)) {
    setIntensity(ratio);
}
