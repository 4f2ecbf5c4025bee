#pragma once
// The beauty group every frame passes: bilateral smoothing and Canny edges feed the skin
// combination together with the frame itself (at input 2), then the whitening colour matrix.
// Without smoothing the combination's output depends on the frame alone: the smoothing and edge
// passes are then skipped and the frame stands in for their pictures, and a bi-planar frame is
// taken as its planes: the combination converts it inside its own pass.

#include "ImageGraph/IGPlanarInput.h"
#include "ImageGraph/IGStockFilters.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUImageCombinationFilter.h"

class TRVGPUImageBeautifyFilter : public IGFilterGroup, public IGPlanarInput {
public:
    TRVGPUImageBeautifyFilter();
    ~TRVGPUImageBeautifyFilter() override;

    // 0 to 1; other values (NaN too) are ignored.
    void setSmoothFilterIntensity(float value);
    // 0 to 1: brightness scale v + 1 and saturation scale v / 10 + 1 from identity; others ignored.
    void setWhiteningFilterIntensity(float value);

    const std::shared_ptr<IGBilateralFilter>& bilateralFilter() const { return bilateralFilter_; }
    const std::shared_ptr<IGCannyEdgeDetectionFilter>& cannyEdgeFilter() const { return cannyEdgeFilter_; }
    const std::shared_ptr<TRVGPUImageCombinationFilter>& combinationFilter() const { return combinationFilter_; }
    const std::shared_ptr<IGHSBFilter>& hsbFilter() const { return hsbFilter_; }

    void setInputFramebuffer(const IGFramebufferPtr& framebuffer, int textureIndex) override;
    void setInputSize(CGSize size, int textureIndex) override;
    void newFrameReadyAtTime(CMTime frameTime, int textureIndex) override;

    // IGPlanarInput: while smoothing is off.
    bool takesPlanarFrames(bool fullRange) override;
    void newPlanarFrameReadyAtTime(const IGPlanarFrame& frame, CMTime frameTime, int textureIndex) override;

protected:
    int indexForInitialFilter(size_t filterIndex, int textureIndex) const override;

private:
    std::shared_ptr<IGBilateralFilter> bilateralFilter_;
    std::shared_ptr<IGCannyEdgeDetectionFilter> cannyEdgeFilter_;
    std::shared_ptr<TRVGPUImageCombinationFilter> combinationFilter_;
    std::shared_ptr<IGHSBFilter> hsbFilter_;
    // Decided when a frame's framebuffer arrives, kept for its announcement (queue only).
    bool smoothingThisFrame_ = true;
};
