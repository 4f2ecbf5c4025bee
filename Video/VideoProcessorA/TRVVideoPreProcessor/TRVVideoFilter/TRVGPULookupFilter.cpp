/*
 * Builds look-up filter groups whose table comes from a still picture processed once at
 * construction, so the filter already holds its table when frames arrive. A null table image is
 * swapped for a clear-colour image from the util before it reaches the picture.
 */
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPULookupFilter.h"

#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoProcessUtil.h"

namespace {

std::shared_ptr<UIImage> orClear(std::shared_ptr<UIImage> image) {
    return image ? image : TRVVideoProcessUtil::imageWithColor(UIColor::clearColor());
}

}  // namespace

TRVGPUVelorinFilter::TRVGPUVelorinFilter()
    : lookupImageSource_(std::make_shared<IGPicture>(orClear(TRVVideoProcessUtil::filterBundleImage("lookup_velorin.png")))) {
    auto lookup = std::make_shared<IGLookupFilter>();
    addFilter(lookup);
    lookupImageSource_->addTarget(lookup, 1);
    lookupImageSource_->processImage();
    // In the velorin group the look-up's output feeds the bilateral filter, so frames enter at the
    // look-up and leave smoothed.
    auto smooth = std::make_shared<TRVGPUBilateralFilter>();
    addFilter(smooth);
    lookup->addTarget(smooth);
    setInitialFilters({lookup});
    setTerminalFilter(smooth);
}

TRVGPULookupFilter::TRVGPULookupFilter()
    : lookupImageSource_(std::make_shared<IGPicture>(orClear(UIImage::imageNamed("lookup_velorin.png")))) {
    auto lookup = std::make_shared<IGLookupFilter>();
    addFilter(lookup);
    lookupImageSource_->addTarget(lookup, 1);
    lookupImageSource_->processImage();
    setInitialFilters({lookup});
    setTerminalFilter(lookup);
}

TRVGPULookupFilter::TRVGPULookupFilter(const std::shared_ptr<UIImage>& filterImage, float ratio, int textureIdx)
    : lookupImageSource_(std::make_shared<IGPicture>(orClear(filterImage))),
      lcLookupFilter_(std::make_shared<TRVGPUImageLookupFilter>(ratio, textureIdx)),
      ratio_(ratio) {
    addFilter(lcLookupFilter_);
    // The table goes to input textureIdx, the same index that names the filter's weight uniform.
    lookupImageSource_->addTarget(lcLookupFilter_, textureIdx);
    lookupImageSource_->processImage();
    setInitialFilters({lcLookupFilter_});
    setTerminalFilter(lcLookupFilter_);
}

void TRVGPULookupFilter::setContrastIntensity(float value) {
    // ratio_ is stored even when lcLookupFilter_ is null, as after the default constructor, so
    // ratio() reports the value although no filter changes.
    ratio_ = value;
    if (lcLookupFilter_) lcLookupFilter_->setIntensity(value);
}
