#pragma once
// The colour look-up filter of the filter stage: the table at input 1, its weight in the uniform
// "ratio<n>" named by the texture index n it was made with.

#include <string>

#include "ImageGraph/IGStockFilters.h"

extern const char* const kTRVZEMBSRIXImageLookupFragmentShaderFormat;

class TRVGPUImageLookupFilter : public IGLookupFilter {
public:
    TRVGPUImageLookupFilter(float ratio, int textureIdx);
    float fRatio() const { return intensity(); }
    const std::string& ratioUniformName() const { return intensity_.uniform(); }
};
