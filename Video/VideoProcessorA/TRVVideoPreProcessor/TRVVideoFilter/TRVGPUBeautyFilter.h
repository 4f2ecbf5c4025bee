#pragma once
// The group behind filter types 2 to 4: the frame graded through a look-up table at full weight,
// then lightly smoothed. Without a table image frames pass unchanged. The table's picture is
// uploaded when the first frame reaches the group on the GPU (the CPU road never uploads it).

#include "ImageGraph/IGPicture.h"
#include "ImageGraph/IGStockFilters.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUBilateralFilter.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUImageLookupFilter.h"

class TRVGPUBeautyFilter : public IGFilterGroup {
public:
    explicit TRVGPUBeautyFilter(const std::shared_ptr<UIImage>& filterImage);

    void setContrastIntensity(float value);
    void setSmoothIntensity(float value);

    void setInputFramebuffer(const IGFramebufferPtr& framebuffer, int textureIndex) override;
    // Uploads the table before the first frame (the GL road's warm-up): a pass before the group
    // can then draw the look-up into its own from that frame on.
    void prepareLookupPicture();

    // Null until the first frame was drawn through the group.
    const IGPicturePtr& lookupImageSource() const { return lookupImageSource_; }
    // The look-up table image (null when there is none).
    const std::shared_ptr<UIImage>& filterImage() const { return filterImage_; }
    const std::shared_ptr<TRVGPUImageLookupFilter>& lcLookupFilter() const { return lcLookupFilter_; }
    const std::shared_ptr<TRVGPUBilateralFilter>& smoothFilter() const { return smoothFilter_; }
    const std::shared_ptr<IGBrightnessFilter>& filter() const { return filter_; }

private:
    // Uploads the table picture and hands it to its filter (processing queue, first frame).
    void attachLookupPicture();

    std::shared_ptr<UIImage> filterImage_;
    IGPicturePtr lookupImageSource_;  // processing queue
    std::shared_ptr<TRVGPUImageLookupFilter> lcLookupFilter_;
    std::shared_ptr<TRVGPUBilateralFilter> smoothFilter_;
    std::shared_ptr<IGBrightnessFilter> filter_;
};
