#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUImageLookupFilter.h"

#include <string>

namespace {
const std::string& formatText() {
    static const std::string text = IGLookupFragmentShader("ratio%i");
    return text;
}
}  // namespace

const char* const kTRVZEMBSRIXImageLookupFragmentShaderFormat = formatText().c_str();

namespace {

std::string shaderFor(int index) {
    std::string text = kTRVZEMBSRIXImageLookupFragmentShaderFormat;
    const std::string n = std::to_string(index);
    for (size_t at = text.find("%i"); at != std::string::npos; at = text.find("%i", at + n.size())) {
        text.replace(at, 2, n);
    }
    return text;
}

}  // namespace

TRVGPUImageLookupFilter::TRVGPUImageLookupFilter(float ratio, int textureIdx)
    : IGLookupFilter(shaderFor(textureIdx)), ratioName_("ratio" + std::to_string(textureIdx)) {
    setIntensity(ratio);
}

void TRVGPUImageLookupFilter::setIntensity(float ratio) {
    fRatio_ = ratio;
    intensity_ = ratio;
    setFloat(ratioName_, ratio);
}
