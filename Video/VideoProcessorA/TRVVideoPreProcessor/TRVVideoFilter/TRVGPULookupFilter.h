#pragma once
// Spare look-up groups: the velorin table followed by light smoothing, and a plain look-up group
// (the main bundle's table, or a given image at a given weight and index).

#include "ImageGraph/IGPicture.h"
#include "ImageGraph/IGStockFilters.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUBilateralFilter.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUImageLookupFilter.h"

class TRVGPUVelorinFilter : public IGFilterGroup {
public:
    TRVGPUVelorinFilter();

private:
    IGPicturePtr lookupImageSource_;
};

class TRVGPULookupFilter : public IGFilterGroup {
public:
    // The table "lookup_velorin.png" of the main bundle at the stock filter's default weight.
    TRVGPULookupFilter();
    // The image (a clear pixel when null) at input n of a look-up filter of that weight.
    TRVGPULookupFilter(const std::shared_ptr<UIImage>& filterImage, float ratio, int textureIdx);

    void setContrastIntensity(float value);
    float ratio() const { return ratio_; }
    const std::shared_ptr<TRVGPUImageLookupFilter>& lcLookupFilter() const { return lcLookupFilter_; }
    std::string lutFilePath;

private:
    IGPicturePtr lookupImageSource_;
    std::shared_ptr<TRVGPUImageLookupFilter> lcLookupFilter_;
    float ratio_ = 0;
};
