#pragma once
// A light five-tap two-pass bilateral smoothing (texel spacing 4, distance factor 10).

#include <atomic>

#include "ImageGraph/IGTwoPassFilter.h"

extern const char* const kTRVZembrixGPUImageBilateralBlurVertexShaderString;
extern const char* const kTRVZembrixBilateralFilterFragmentShaderString;

class TRVGPUBilateralFilter : public IGGaussianBlurFilter {
public:
    TRVGPUBilateralFilter();
    void setDistanceNormalizationFactor(double factor);
    double distanceNormalizationFactor() const { return factor_.load(); }

private:
    std::atomic<double> factor_{10.0};  // read by the CPU execution on the processing queue
};
