/*
 * Wires the beauty group and routes each frame according to the combination's smoothing intensity.
 * While the intensity is non-zero, the group forwards the frame to the bilateral and Canny passes
 * and to the combination's third input. While it is zero, the frame goes to all three combination
 * inputs directly, and a bi-planar frame may be drawn straight from its planes. The choice made
 * when the framebuffer arrives is kept for that frame's announcement.
 */
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUImageBeautifyFilter.h"

TRVGPUImageBeautifyFilter::TRVGPUImageBeautifyFilter()
    : bilateralFilter_(std::make_shared<IGBilateralFilter>()),
      cannyEdgeFilter_(std::make_shared<IGCannyEdgeDetectionFilter>()),
      combinationFilter_(std::make_shared<TRVGPUImageCombinationFilter>()),
      hsbFilter_(std::make_shared<IGHSBFilter>()) {
    bilateralFilter_->setDistanceNormalizationFactor(4.0f);
    addFilter(bilateralFilter_);
    addFilter(cannyEdgeFilter_);
    // Starting at 0 means frames skip smoothing until setSmoothFilterIntensity sets a non-zero
    // value.
    combinationFilter_->setIntensity(0.0);
    addFilter(combinationFilter_);
    // A scale of 1 for both leaves colours unchanged until whitening is set.
    hsbFilter_->adjustBrightness(1.0f);
    hsbFilter_->adjustSaturation(1.0f);
    bilateralFilter_->addTarget(combinationFilter_, 0);
    cannyEdgeFilter_->addTarget(combinationFilter_, 1);
    combinationFilter_->addTarget(hsbFilter_);
    // The combination is an initial filter as well, so the raw frame reaches it;
    // indexForInitialFilter sends that frame to input 2.
    setInitialFilters({bilateralFilter_, cannyEdgeFilter_, combinationFilter_});
    setTerminalFilter(hsbFilter_);
}

TRVGPUImageBeautifyFilter::~TRVGPUImageBeautifyFilter() { setInitialFilters({}); }

int TRVGPUImageBeautifyFilter::indexForInitialFilter(size_t filterIndex, int textureIndex) const {
    // The combination filter takes the unfiltered frame at its third input.
    return initialFilters_[filterIndex] == combinationFilter_ ? 2 : textureIndex;
}

void TRVGPUImageBeautifyFilter::setInputFramebuffer(const IGFramebufferPtr& framebuffer, int textureIndex) {
    // Caching the decision keeps newFrameReadyAtTime on the same path, even if the intensity
    // changes between the two calls.
    smoothingThisFrame_ = combinationFilter_->intensity() != 0.0;
    if (smoothingThisFrame_) {
        IGFilterGroup::setInputFramebuffer(framebuffer, textureIndex);
        return;
    }
    // (1 - 0) x (frame - b) + b is the frame whatever b and the edge map are.
    for (int index = 0; index < 3; ++index) combinationFilter_->setInputFramebuffer(framebuffer, index);
}

void TRVGPUImageBeautifyFilter::setInputSize(CGSize size, int textureIndex) {
    IGFilterGroup::setInputSize(size, textureIndex);
    // The smoothed picture has the frame's size; without smoothing nothing else tells it.
    combinationFilter_->setInputSize(size, 0);
    combinationFilter_->setInputSize(size, 1);
}

void TRVGPUImageBeautifyFilter::newFrameReadyAtTime(CMTime frameTime, int textureIndex) {
    if (smoothingThisFrame_) {
        IGFilterGroup::newFrameReadyAtTime(frameTime, textureIndex);
        return;
    }
    for (int index = 0; index < 3; ++index) combinationFilter_->newFrameReadyAtTime(frameTime, index);
}

bool TRVGPUImageBeautifyFilter::takesPlanarFrames(bool fullRange) {
    // If the planar program fails to build this returns false, and the frame arrives converted
    // instead.
    return combinationFilter_->intensity() == 0.0 && combinationFilter_->preparePlanarProgram(fullRange);
}

void TRVGPUImageBeautifyFilter::newPlanarFrameReadyAtTime(const IGPlanarFrame& frame, CMTime frameTime, int textureIndex) {
    // The sizes every member would have been told with the converted frame.
    setInputSize(frame.size, textureIndex);
    combinationFilter_->renderPlanarFrame(frame, frameTime);
}

void TRVGPUImageBeautifyFilter::setSmoothFilterIntensity(float value) {
    // NaN fails both comparisons, so it is ignored.
    if (!(value >= 0.0f && value <= 1.0f)) return;
    combinationFilter_->setIntensity(value);
}

void TRVGPUImageBeautifyFilter::setWhiteningFilterIntensity(float value) {
    if (!(value >= 0.0f && value <= 1.0f)) return;
    // Resetting first makes each value apply from identity: 0.5 gives a brightness scale of 1.5
    // and a saturation scale of 1.05.
    hsbFilter_->reset();
    hsbFilter_->adjustBrightness(value + 1.0f);
    hsbFilter_->adjustSaturation(value / 10.0f + 1.0f);
}
