#pragma once
// The adjustment chain: brightness, exposure, contrast, saturation, hue (starting at 0 degrees)
// and sharpness, each at its neutral value until set.

#include "ImageGraph/IGStockFilters.h"

class TRVGPUAdjustFilter : public IGFilterGroup {
public:
    TRVGPUAdjustFilter();

    // Appends a filter: the first becomes input and output, later ones follow the output.
    void addGPUImageFilter(const std::shared_ptr<IGFilter>& filter);

    void adjustBrightness(double value);
    void adjustExposure(double value);
    void adjustContrast(double value);
    void adjustSaturation(double value);
    void adjustHue(double degrees);
    void adjustSharpness(double value);

    const std::shared_ptr<IGBrightnessFilter>& brightnessFilter() const { return brightnessFilter_; }
    const std::shared_ptr<IGExposureFilter>& exposureFilter() const { return exposureFilter_; }
    const std::shared_ptr<IGContrastFilter>& contrastFilter() const { return contrastFilter_; }
    const std::shared_ptr<IGSaturationFilter>& saturationFilter() const { return saturationFilter_; }
    const std::shared_ptr<IGHueFilter>& hueFilter() const { return hueFilter_; }
    const std::shared_ptr<IGSharpenFilter>& sharpenFilter() const { return sharpenFilter_; }

private:
    std::shared_ptr<IGBrightnessFilter> brightnessFilter_;
    std::shared_ptr<IGExposureFilter> exposureFilter_;
    std::shared_ptr<IGContrastFilter> contrastFilter_;
    std::shared_ptr<IGSaturationFilter> saturationFilter_;
    std::shared_ptr<IGHueFilter> hueFilter_;
    std::shared_ptr<IGSharpenFilter> sharpenFilter_;
};
