#pragma once
// The stock filters of the image graph. Each setter stores its value and takes effect from the
// next frame; the neutral value of every adjustment leaves the picture unchanged, and the filter
// then hands frames on without drawing.

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "ImageGraph/IGFilter.h"
#include "ImageGraph/IGFilterGroup.h"
#include "ImageGraph/IGTwoPassFilter.h"

// The frame unchanged.
class IGPassthroughFilter : public IGFilter {
public:
    IGPassthroughFilter() : IGFilter(kIGPassthroughFragmentShaderString) {}
    bool passesFramesUnchanged() const override { return true; }
};

// out = intensity x (M x colour) + (1 - intensity) x colour; M acts on (r, g, b, a).
class IGColorMatrixFilter : public IGFilter {
public:
    using Matrix = std::array<std::array<float, 4>, 4>;  // rows: out channel from in channels
    IGColorMatrixFilter();
    void setColorMatrix(const Matrix& matrix);
    // A copy: the CPU execution reads it on the processing queue while callers set it.
    Matrix colorMatrix() const;
    void setIntensity(float intensity);
    float intensity() const { return intensity_.get(); }
    bool passesFramesUnchanged() const override { return identity_.load(); }

protected:
    mutable std::mutex matrixMutex_;
    Matrix matrix_;  // guarded by matrixMutex_
    std::atomic<bool> identity_{true};
    IGFloatSetting intensity_{*this, "intensity", 1.0f};
};

class IGSepiaFilter : public IGColorMatrixFilter {
public:
    IGSepiaFilter();
};

// Hue-saturation-brightness through the colour matrix; operations compose onto the matrix.
class IGHSBFilter : public IGColorMatrixFilter {
public:
    IGHSBFilter();
    void reset();
    void rotateHue(float degrees);
    void adjustSaturation(float scale);  // grey weights 0.3, 0.59, 0.11
    void adjustBrightness(float scale);

private:
    void concat(const Matrix& operation);
};

class IGBrightnessFilter : public IGFilter {  // added to r, g, b; neutral 0
public:
    IGBrightnessFilter();
    void setBrightness(float brightness) { value_.set(brightness); }
    float brightness() const { return value_.get(); }
    bool passesFramesUnchanged() const override { return value_.get() == 0.0f; }

private:
    IGFloatSetting value_;
};

class IGExposureFilter : public IGFilter {  // r, g, b x 2^exposure; neutral 0
public:
    IGExposureFilter();
    void setExposure(float exposure) { value_.set(exposure); }
    float exposure() const { return value_.get(); }
    bool passesFramesUnchanged() const override { return value_.get() == 0.0f; }

private:
    IGFloatSetting value_;
};

class IGContrastFilter : public IGFilter {  // distance from 0.5 scaled; neutral 1
public:
    IGContrastFilter();
    void setContrast(float contrast) { value_.set(contrast); }
    float contrast() const { return value_.get(); }
    bool passesFramesUnchanged() const override { return value_.get() == 1.0f; }

private:
    IGFloatSetting value_;
};

class IGSaturationFilter : public IGFilter {  // mix of grey and colour; neutral 1
public:
    IGSaturationFilter();
    void setSaturation(float saturation) { value_.set(saturation); }
    float saturation() const { return value_.get(); }
    bool passesFramesUnchanged() const override { return value_.get() == 1.0f; }

private:
    IGFloatSetting value_;
};

class IGHueFilter : public IGFilter {  // rotation in degrees, modulo 360; starts at 90
public:
    IGHueFilter();
    void setHue(float degrees);
    float hue() const { return value_.get(); }
    // No turn left after the modulo: the shader itself leaves every pixel as it is.
    bool passesFramesUnchanged() const override { return value_.uniformValue() == 0.0f; }

private:
    IGFloatSetting value_;
};

class IGSharpenFilter : public IGFilter {  // centre against its four neighbours; neutral 0
public:
    IGSharpenFilter();
    void setSharpness(float sharpness) { value_.set(sharpness); }
    float sharpness() const { return value_.get(); }
    void setupFilterForSize(CGSize size) override;
    bool passesFramesUnchanged() const override { return value_.get() == 0.0f; }

private:
    IGFloatSetting value_;
};

// Shaders of a bilateral pass: samples at uv + k x step around the centre, each weighted by its
// base weight times (1 - min(colour distance x factor, 1)), normalised by the weights used.
std::string IGBilateralVertexShader(int samples);
std::string IGBilateralFragmentShader(const std::vector<float>& weights);

// Edge-preserving smoothing: a nine-tap two-pass blur whose samples lose weight with their
// colour distance from the centre.
class IGBilateralFilter : public IGGaussianBlurFilter {
public:
    IGBilateralFilter();
    void setDistanceNormalizationFactor(float factor);
    float distanceNormalizationFactor() const { return factor_.load(); }

private:
    std::atomic<float> factor_{8.0f};
};

// The look-up shader with its weight in the named uniform.
std::string IGLookupFragmentShader(const std::string& weightUniform);
// Its statements from `highp vec4 textureColor` (the frame's colour) on to gl_FragColor, with the
// table in the named sampler: a program that fuses the look-up into its own pass ends with them.
std::string IGLookupStatements(const std::string& weightUniform, const std::string& tableSampler);

// Two inputs: the frame at 0, a 512x512 table of 8x8 tiles of 64x64 at 1 (blue picks the tile).
//
// An earlier pass may draw the look-up itself (IGLookupFusion.h): it reads the table and the
// weight from here, and the frame it hands on, already looked up, passes this filter undrawn.
class IGLookupFilter : public IGTwoInputFilter {
public:
    IGLookupFilter() : IGLookupFilter("intensity") {}
    void setIntensity(float intensity) { intensity_.set(intensity); }
    float intensity() const { return intensity_.get(); }

    // Queue only, for a pass that fuses the look-up: the table once attached (else null), the
    // weight this filter's next draw would use, and whether a frame at input 0 may come looked
    // up (unturned, at its own size, no capture asked, drawn into bytes).
    IGFramebufferPtr table() const;
    float drawnWeight() const;
    bool takesLookedUpFrames() const;
    // While set (one announcement), the frame at input 0 is handed on as it came.
    void setFrameLookedUp(bool lookedUp) { frameLookedUp_ = lookedUp; }
    // Frames handed on that way so far (any thread).
    size_t framesTakenLookedUp() const { return framesTakenLookedUp_.load(); }

    void renderToTexture(const GLfloat* vertices, const GLfloat* textureCoordinates) override;

protected:
    // The weight in the uniform of that name.
    explicit IGLookupFilter(const std::string& weightUniform);
    IGFloatSetting intensity_;

private:
    bool frameLookedUp_ = false;  // queue only
    std::atomic<size_t> framesTakenLookedUp_{0};
};

// Two inputs: the second over the first by its alpha times the mix.
class IGAlphaBlendFilter : public IGTwoInputFilter {
public:
    IGAlphaBlendFilter();
    void setMix(float mix) { mix_.set(mix); }
    float mix() const { return mix_.get(); }

private:
    IGFloatSetting mix_;
};

// A filter over the 3x3 neighbourhood (texelWidth / texelHeight set from the frame size).
class IGTextureSampling3x3Filter : public IGFilter {
public:
    explicit IGTextureSampling3x3Filter(const std::string& fragmentShader);
    void setupFilterForSize(CGSize size) override;
    void setTexelSpacing(float spacing) { spacing_ = spacing; }

private:
    float spacing_ = 1.0f;
};

// Canny edges: luminance, Gaussian blur, directional Sobel, non-maximum suppression with two
// thresholds, weak-edge inclusion. White edges on black.
class IGCannyEdgeDetectionFilter : public IGFilterGroup {
public:
    IGCannyEdgeDetectionFilter();
    void setUpperThreshold(float threshold);
    void setLowerThreshold(float threshold);

private:
    std::shared_ptr<IGFilter> luminance_;
    std::shared_ptr<IGGaussianBlurFilter> blur_;
    std::shared_ptr<IGTextureSampling3x3Filter> sobel_;
    std::shared_ptr<IGTextureSampling3x3Filter> suppression_;
    std::shared_ptr<IGTextureSampling3x3Filter> weakInclusion_;
};
