#pragma once
// A light five-tap two-pass bilateral smoothing (texel spacing 4, distance factor 10).

#include "ImageGraph/IGTwoPassFilter.h"

extern const char* const kTRVZembrixGPUImageBilateralBlurVertexShaderString;
extern const char* const kTRVZembrixBilateralFilterFragmentShaderString;

class TRVGPUBilateralFilter : public IGGaussianBlurFilter {
public:
    TRVGPUBilateralFilter();
    void setDistanceNormalizationFactor(double factor);
    double distanceNormalizationFactor() const { return factor_; }

private:
    double factor_ = 10.0;
};
