#pragma once
// Skin smoothing: the bilateral picture (input 0) replaces the frame (input 2) by the smoothing
// degree where the frame is skin-coloured and the edge map (input 1) shows no edge; then a
// logarithmic curve brightens every pixel, keeping 0 and 1 fixed.
//
// Without smoothing all three inputs are the frame, and a bi-planar frame can be drawn from its
// planes: the conversion runs inside this pass, its colour rounded to the byte the conversion's
// framebuffer would have stored and read back through a ramp of bytes, so every pixel comes out as
// from the two passes.
//
// When the picture goes on only to a look-up filter, through filters that hand it on undrawn, the
// look-up is drawn here too: the curve's colour is rounded the same way to the byte this filter's
// framebuffer would have stored, then looked up, and the look-up filter hands the frame on.

#include <memory>

#include "ImageGraph/IGFilter.h"
#include "ImageGraph/IGPlanarInput.h"
#include "ImageGraph/IGStockFilters.h"

extern const char* const kTRVGPUImageBeautifyFragmentShaderString;

class TRVGPUImageCombinationFilter : public IGThreeInputFilter {
public:
    TRVGPUImageCombinationFilter();
    void setIntensity(double intensity) { smoothDegree_.set(static_cast<float>(intensity)); }
    double intensity() const { return smoothDegree_.get(); }

    // True when this frame range's planar program links (processing queue; compiled once, with
    // its look-up variant).
    bool preparePlanarProgram(bool fullRange);
    // Draws the frame from its planes as the unsmoothed combination and hands the result on.
    void renderPlanarFrame(const IGPlanarFrame& frame, CMTime frameTime);

    void renderToTexture(const GLfloat* vertices, const GLfloat* textureCoordinates) override;
    void informTargetsAboutNewFrameAtTime(CMTime frameTime) override;

protected:
    const IGProgram& drawingProgram() const override;
    void bindExtraTextures(const IGProgram& program) override;

private:
    enum class Kind : size_t { PlanarVideo, PlanarFull, PlanarVideoLookedUp, PlanarFullLookedUp, LookedUp, Count };
    // The kind's program, linked (compiled once; null when it does not link).
    const IGProgram* program(Kind kind);
    bool makeByteRamp();
    // The look-up filter this frame can be drawn through here (null: draw the combination alone).
    std::shared_ptr<IGLookupFilter> lookupToFuse() const;
    void bindLookup(const IGProgram& program, GLint firstUnit) const;

    IGFloatSetting smoothDegree_;
    std::shared_ptr<IGProgram> programs_[static_cast<size_t>(Kind::Count)];  // queue only
    bool tried_[static_cast<size_t>(Kind::Count)] = {};                        // queue only
    IGFramebufferPtr byteRamp_;  // 256 x 1, texel i holds byte i (queue only)
    // The look-up drawn into the frame being drawn, and the program of a three-input draw that
    // includes it (queue only, for one frame).
    std::shared_ptr<IGLookupFilter> fusedLookup_;
    const IGProgram* fusedProgram_ = nullptr;
};
