/*
 * Builds a fixed chain of six stock adjustment filters and gives one setter for each parameter.
 * The constructor appends the filters through addGPUImageFilter, and the order of those calls is
 * the order frames take: brightness, exposure, contrast, saturation, hue, then sharpness. Each
 * adjust method narrows its double to float and sets only its own filter.
 */
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUAdjustFilter.h"

TRVGPUAdjustFilter::TRVGPUAdjustFilter()
    : brightnessFilter_(std::make_shared<IGBrightnessFilter>()),
      exposureFilter_(std::make_shared<IGExposureFilter>()),
      contrastFilter_(std::make_shared<IGContrastFilter>()),
      saturationFilter_(std::make_shared<IGSaturationFilter>()),
      hueFilter_(std::make_shared<IGHueFilter>()),
      sharpenFilter_(std::make_shared<IGSharpenFilter>()) {
    // Hue is set to 0 degrees before chaining; the other five filters keep their own defaults.
    hueFilter_->setHue(0.0f);
    addGPUImageFilter(brightnessFilter_);
    addGPUImageFilter(exposureFilter_);
    addGPUImageFilter(contrastFilter_);
    addGPUImageFilter(saturationFilter_);
    addGPUImageFilter(hueFilter_);
    addGPUImageFilter(sharpenFilter_);
}

void TRVGPUAdjustFilter::addGPUImageFilter(const std::shared_ptr<IGFilter>& filter) {
    // A null filter is skipped, which leaves the chain unchanged.
    if (!filter) return;
    addFilter(filter);
    if (filterCount() == 1) {
        setInitialFilters({filter});
        setTerminalFilter(filter);
        return;
    }
    // terminalFilter_ still names the previous last filter, so the new filter is linked after it
    // before it becomes the output. For example, after the third call brightness feeds exposure,
    // exposure feeds contrast, and contrast is the output.
    terminalFilter_->addTarget(filter);
    setInitialFilters({filterAtIndex(0)});
    setTerminalFilter(filter);
}

void TRVGPUAdjustFilter::adjustBrightness(double value) { brightnessFilter_->setBrightness(static_cast<float>(value)); }
void TRVGPUAdjustFilter::adjustExposure(double value) { exposureFilter_->setExposure(static_cast<float>(value)); }
void TRVGPUAdjustFilter::adjustContrast(double value) { contrastFilter_->setContrast(static_cast<float>(value)); }
void TRVGPUAdjustFilter::adjustSaturation(double value) { saturationFilter_->setSaturation(static_cast<float>(value)); }
void TRVGPUAdjustFilter::adjustHue(double degrees) { hueFilter_->setHue(static_cast<float>(degrees)); }
void TRVGPUAdjustFilter::adjustSharpness(double value) { sharpenFilter_->setSharpness(static_cast<float>(value)); }
