#pragma once
// Skin smoothing: the bilateral picture (input 0) replaces the frame (input 2) by the smoothing
// degree where the frame is skin-coloured and the edge map (input 1) shows no edge; then a
// logarithmic curve brightens every pixel, keeping 0 and 1 fixed.

#include "ImageGraph/IGFilter.h"

extern const char* const kTRVGPUImageBeautifyFragmentShaderString;

class TRVGPUImageCombinationFilter : public IGThreeInputFilter {
public:
    TRVGPUImageCombinationFilter();
    void setIntensity(double intensity) { smoothDegree_.set(static_cast<float>(intensity)); }
    double intensity() const { return smoothDegree_.get(); }

private:
    IGFloatSetting smoothDegree_;
};
