/*
 * A two-pass blur whose two passes both use the same five-tap bilateral shaders. The weights sum
 * to 0.01589 x 2 + 0.221542 x 2 + 0.525136 = 1. The distance factor is stored atomically and
 * written to both passes.
 */
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUBilateralFilter.h"

#include <string>

#include "ImageGraph/IGStockFilters.h"

namespace {
const std::string& vertexText() {
    // A function-local static is built on first use, so the exported pointers below can be set
    // from it during static initialisation.
    static const std::string text = IGBilateralVertexShader(5);
    return text;
}
const std::string& fragmentText() {
    static const std::string text = IGBilateralFragmentShader({0.01589f, 0.221542f, 0.525136f, 0.221542f, 0.01589f});
    return text;
}
}  // namespace

// The pointer stays valid because the static string lives until the program exits.
const char* const kTRVZembrixGPUImageBilateralBlurVertexShaderString = vertexText().c_str();
const char* const kTRVZembrixBilateralFilterFragmentShaderString = fragmentText().c_str();

TRVGPUBilateralFilter::TRVGPUBilateralFilter()
    : IGGaussianBlurFilter(vertexText(), fragmentText(), vertexText(), fragmentText()) {
    setTexelSpacingMultiplier(4.0);
    setDistanceNormalizationFactor(10.0);
}

void TRVGPUBilateralFilter::setDistanceNormalizationFactor(double factor) {
    factor_ = factor;
    setFloat("distanceNormalizationFactor", static_cast<float>(factor));
    setSecondFloat("distanceNormalizationFactor", static_cast<float>(factor));
}
