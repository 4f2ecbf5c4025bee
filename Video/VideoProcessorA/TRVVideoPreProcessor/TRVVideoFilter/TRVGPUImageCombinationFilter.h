#pragma once
// Skin smoothing: the bilateral picture (input 0) replaces the frame (input 2) by the smoothing
// degree where the frame is skin-coloured and the edge map (input 1) shows no edge; then a
// logarithmic curve brightens every pixel, keeping 0 and 1 fixed.
//
// Without smoothing all three inputs are the frame, and a bi-planar frame can be drawn from its
// planes: the conversion runs inside this pass, its colour rounded to the byte the conversion's
// framebuffer would have stored and read back through a ramp of bytes, so every pixel comes out as
// from the two passes.

#include <memory>

#include "ImageGraph/IGFilter.h"
#include "ImageGraph/IGPlanarInput.h"

extern const char* const kTRVGPUImageBeautifyFragmentShaderString;

class TRVGPUImageCombinationFilter : public IGThreeInputFilter {
public:
    TRVGPUImageCombinationFilter();
    void setIntensity(double intensity) { smoothDegree_.set(static_cast<float>(intensity)); }
    double intensity() const { return smoothDegree_.get(); }

    // True when this frame range's planar program links (processing queue; compiled once).
    bool preparePlanarProgram(bool fullRange);
    // Draws the frame from its planes as the unsmoothed combination and hands the result on.
    void renderPlanarFrame(const IGPlanarFrame& frame, CMTime frameTime);

private:
    IGFloatSetting smoothDegree_;
    std::shared_ptr<IGProgram> planarPrograms_[2];  // video range, full range (queue only)
    bool planarTried_[2] = {false, false};          // queue only
    IGFramebufferPtr byteRamp_;                     // 256 x 1, texel i holds byte i (queue only)
};
