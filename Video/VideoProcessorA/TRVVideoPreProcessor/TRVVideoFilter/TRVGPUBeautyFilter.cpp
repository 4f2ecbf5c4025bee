/*
 * Builds a filter group from an optional look-up table image. With an image, a look-up filter
 * feeds bilateral smoothing; without one, a lone brightness filter passes frames through. The
 * table's picture is made lazily, either by the first frame's framebuffer or by
 * prepareLookupPicture, and it is linked to texture input 1 of the group's first filter. The
 * intensity setters act only when a table image was given.
 */
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUBeautyFilter.h"

#include "ImageGraph/IGContext.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoProcessUtil.h"

TRVGPUBeautyFilter::TRVGPUBeautyFilter(const std::shared_ptr<UIImage>& filterImage) : filterImage_(filterImage) {
    if (filterImage) {
        lcLookupFilter_ = std::make_shared<TRVGPUImageLookupFilter>(1.0f, 1);
        addFilter(lcLookupFilter_);
        smoothFilter_ = std::make_shared<TRVGPUBilateralFilter>();
        addFilter(smoothFilter_);
        lcLookupFilter_->addTarget(smoothFilter_);
        setInitialFilters({lcLookupFilter_});
        setTerminalFilter(smoothFilter_);
    } else {
        filter_ = std::make_shared<IGBrightnessFilter>();
        addFilter(filter_);
        setInitialFilters({filter_});
        setTerminalFilter(filter_);
    }
}

void TRVGPUBeautyFilter::setInputFramebuffer(const IGFramebufferPtr& framebuffer, int textureIndex) {
    // The picture is attached before the group forwards the frame, so input 1 already holds the
    // table when input 0 arrives.
    if (!lookupImageSource_) attachLookupPicture();
    IGFilterGroup::setInputFramebuffer(framebuffer, textureIndex);
}

void TRVGPUBeautyFilter::prepareLookupPicture() {
    // Capturing by reference holds because the call waits for the block. The check runs again on
    // the queue so that the picture is made only once.
    runSynchronouslyOnVideoProcessingQueue([&] {
        if (!lookupImageSource_) attachLookupPicture();
    });
}

void TRVGPUBeautyFilter::attachLookupPicture() {
    if (filterImage_) {
        lookupImageSource_ = std::make_shared<IGPicture>(filterImage_);
        lookupImageSource_->addTarget(lcLookupFilter_, 1);
    } else {
        // The one-input brightness filter has no input 1: the picture is linked and processed
        // for the record and ignored, so frames pass unchanged.
        lookupImageSource_ = std::make_shared<IGPicture>(TRVVideoProcessUtil::imageWithColor(UIColor::clearColor()));
        lookupImageSource_->addTarget(filter_, 1);
    }
    // Pushes the uploaded picture to its target at input 1.
    lookupImageSource_->processImage();
}

void TRVGPUBeautyFilter::setContrastIntensity(float value) {
    if (lcLookupFilter_) lcLookupFilter_->setIntensity(value);
}

void TRVGPUBeautyFilter::setSmoothIntensity(float value) {
    if (smoothFilter_) smoothFilter_->setDistanceNormalizationFactor(value);
}
