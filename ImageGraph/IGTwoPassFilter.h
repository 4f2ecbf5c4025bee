#pragma once
// Two programs drawn one after the other: the first into an intermediate framebuffer, the second
// from it into the output. The texture-sampling kind gives each pass its texel step: the first
// pass steps vertically, the second horizontally, spaced by the texel spacing multiplier.

#include <cmath>

#include "ImageGraph/IGFilter.h"

class IGTwoPassFilter : public IGFilter {
public:
    IGTwoPassFilter(const std::string& firstVertexShader, const std::string& firstFragmentShader,
                    const std::string& secondVertexShader, const std::string& secondFragmentShader);

    void renderToTexture(const GLfloat* vertices, const GLfloat* textureCoordinates) override;

    // Uniform values of the second pass (those of the first pass use setFloat and friends).
    void setSecondFloat(const std::string& uniform, float value);
    void setSecondFloatVec2(const std::string& uniform, float x, float y);

protected:
    void preparePrograms() override;

    std::string secondVertexShader_;
    std::string secondFragmentShader_;
    std::shared_ptr<IGProgram> secondProgram_;  // queue only; made by preparePrograms
    std::map<std::string, UniformValue> secondUniforms_;  // queue only
};

class IGTwoPassTextureSamplingFilter : public IGTwoPassFilter {
public:
    IGTwoPassTextureSamplingFilter(const std::string& firstVertexShader, const std::string& firstFragmentShader,
                                   const std::string& secondVertexShader, const std::string& secondFragmentShader);

    void setupFilterForSize(CGSize size) override;
    double texelSpacingMultiplier() const { return texelSpacing_; }
    // Both passes read in steps of the spacing from each pixel: texel centres when it is whole.
    bool readsAtTexelCentres(int textureIndex) const override {
        return textureIndex == 0 && texelSpacing_ == std::floor(texelSpacing_);
    }
    void setTexelSpacingMultiplier(double multiplier);

private:
    void updateOffsets();

    double texelSpacing_ = 1.0;
    CGSize size_{};
};

// The base of the blurs: a Gaussian of the given radius (pixels), drawn in two passes with
// weights normalised to one. Kinds with shaders of their own (bilateral smoothing) pass them in.
class IGGaussianBlurFilter : public IGTwoPassTextureSamplingFilter {
public:
    explicit IGGaussianBlurFilter(int blurRadiusInPixels = 4, bool singleComponent = false);
    IGGaussianBlurFilter(const std::string& firstVertexShader, const std::string& firstFragmentShader,
                         const std::string& secondVertexShader, const std::string& secondFragmentShader);

    // Shader text of a Gaussian of the radius and its sigma (radius / 2, at least 1).
    static std::string vertexShaderForRadius(int radius);
    static std::string fragmentShaderForRadius(int radius, bool singleComponent);
};
