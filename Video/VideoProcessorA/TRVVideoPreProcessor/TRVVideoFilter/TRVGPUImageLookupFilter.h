#pragma once
// The colour look-up filter of the filter stage: the table at input 1, its weight in the uniform
// "ratio<n>" named by the texture index n it was made with.

#include <string>

#include "ImageGraph/IGStockFilters.h"

extern const char* const kTRVZEMBSRIXImageLookupFragmentShaderFormat;

class TRVGPUImageLookupFilter : public IGLookupFilter {
public:
    TRVGPUImageLookupFilter(float ratio, int textureIdx);
    void setIntensity(float ratio);
    float fRatio() const { return fRatio_; }
    const std::string& ratioUniformName() const { return ratioName_; }

private:
    float fRatio_ = 1.0f;
    std::string ratioName_;
};
