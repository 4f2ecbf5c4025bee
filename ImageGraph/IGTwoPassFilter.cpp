/*
 * Applies a filter as two shader passes: the base IGFilter draws the first program into a
 * framebuffer, then a second program samples that result into a fresh output framebuffer. Each
 * pass keeps its own uniform map, and both are written only on the video processing queue. The
 * texture-sampling subclass turns the output size and a spacing multiplier into per-pass texel
 * offsets: vertical for the first pass, horizontal for the second. The Gaussian blur generates
 * matching vertex and fragment shader text for a radius clamped to 1..8.
 */
#include "ImageGraph/IGTwoPassFilter.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <vector>

#include "ImageGraph/IGContext.h"
#include "ImageGraph/IGFramebufferCache.h"

IGTwoPassFilter::IGTwoPassFilter(const std::string& firstVertexShader, const std::string& firstFragmentShader,
                                 const std::string& secondVertexShader, const std::string& secondFragmentShader)
    : IGFilter(firstVertexShader, firstFragmentShader, 1),
      secondVertexShader_(secondVertexShader),
      secondFragmentShader_(secondFragmentShader) {}

void IGTwoPassFilter::preparePrograms() {
    IGFilter::preparePrograms();
    // The second program is built once and kept; later calls only reach the base preparation,
    // which runs first so the first-pass program and linkFailed_ are settled before the check in
    // renderToTexture.
    if (!secondProgram_) secondProgram_ = buildProgram(secondVertexShader_, secondFragmentShader_, 1);
}

void IGTwoPassFilter::setSecondFloat(const std::string& uniform, float value) {
    // The lambda captures the arguments by reference, which holds only because the call waits
    // until the queue has run it.
    runSynchronouslyOnVideoProcessingQueue([&] { secondUniforms_[uniform] = value; });
}

void IGTwoPassFilter::setSecondFloatVec2(const std::string& uniform, float x, float y) {
    runSynchronouslyOnVideoProcessingQueue([&] { secondUniforms_[uniform] = std::array<float, 2>{x, y}; });
}

void IGTwoPassFilter::renderToTexture(const GLfloat* vertices, const GLfloat* textureCoordinates) {
    IGContext::sharedImageProcessingContext().useAsCurrentContext();
    preparePrograms();
    // When linking failed, the filter falls back to a plain single pass with the first program, so
    // the output is unblurred rather than missing.
    if (linkFailed_) {
        IGFilter::renderToTexture(vertices, textureCoordinates);
        return;
    }
    auto& context = IGContext::sharedImageProcessingContext();
    // First pass into an intermediate framebuffer.
    IGFilter::renderToTexture(vertices, textureCoordinates);
    // firstPass now owns the intermediate, and outputFramebuffer_ is left empty for the second
    // fetch; firstPass is unlocked on every later return path.
    IGFramebufferPtr firstPass = std::move(outputFramebuffer_);
    outputFramebuffer_.reset();
    // If the first pass produced no framebuffer, there is nothing to sample and no output is made.
    if (!firstPass) return;
    if (usingNextFrameForImageCapture_ == false && capturedFramebuffer_ == firstPass) {
        // A capture asked for the finished picture, not the intermediate one.
        capturedFramebuffer_->unlock();
        capturedFramebuffer_.reset();
        usingNextFrameForImageCapture_ = true;
    }
    // The output has the same size as the intermediate, so the second pass maps one texel to one
    // pixel.
    outputFramebuffer_ = context.framebufferCache().fetchFramebuffer(sizeOfFBO(), outputTextureOptions_, false);
    // Fetch failure still unlocks the intermediate so it goes back to the cache; the filter then
    // has no output for this frame.
    if (!outputFramebuffer_) {
        firstPass->unlock();
        return;
    }
    beginDrawing(*secondProgram_, secondUniforms_);
    // Texture unit 3 must match the sampler value set on inputImageTexture a few lines down.
    glActiveTexture(GL_TEXTURE3);
    glBindTexture(GL_TEXTURE_2D, firstPass->texture());
    // The first pass has the output's size and no rotation.
    firstPass->useNearestSampling(readsAtTexelCentres(0));
    glUniform1i(secondProgram_->uniformIndex("inputImageTexture"), 3);
    drawStrip(*secondProgram_, vertices, IGTextureCoordinatesForRotation(kIGNoRotation), 1);
    firstPass->unlock();
}

IGTwoPassTextureSamplingFilter::IGTwoPassTextureSamplingFilter(const std::string& firstVertexShader,
                                                               const std::string& firstFragmentShader,
                                                               const std::string& secondVertexShader,
                                                               const std::string& secondFragmentShader)
    : IGTwoPassFilter(firstVertexShader, firstFragmentShader, secondVertexShader, secondFragmentShader) {}

void IGTwoPassTextureSamplingFilter::setupFilterForSize(CGSize size) {
    size_ = size;
    updateOffsets();
}

void IGTwoPassTextureSamplingFilter::setTexelSpacingMultiplier(double multiplier) {
    runSynchronouslyOnVideoProcessingQueue([&] {
        texelSpacing_ = multiplier;
        updateOffsets();
    });
}

void IGTwoPassTextureSamplingFilter::updateOffsets() {
    // A zero size would divide by zero; the offsets stay unset until setupFilterForSize gives a
    // real size. For example, 640x480 with spacing 1 gives a first-pass height step of 1/480 and a
    // second-pass width step of 1/640.
    if (size_.width <= 0 || size_.height <= 0) return;
    // Vertical first, horizontal second.
    uniforms_["texelWidthOffset"] = 0.0f;
    uniforms_["texelHeightOffset"] = static_cast<float>(texelSpacing_ / size_.height);
    secondUniforms_["texelWidthOffset"] = static_cast<float>(texelSpacing_ / size_.width);
    secondUniforms_["texelHeightOffset"] = 0.0f;
}

IGGaussianBlurFilter::IGGaussianBlurFilter(int blurRadiusInPixels, bool singleComponent)
    : IGGaussianBlurFilter(vertexShaderForRadius(blurRadiusInPixels),
                           fragmentShaderForRadius(blurRadiusInPixels, singleComponent),
                           vertexShaderForRadius(blurRadiusInPixels),
                           fragmentShaderForRadius(blurRadiusInPixels, singleComponent)) {}

IGGaussianBlurFilter::IGGaussianBlurFilter(const std::string& firstVertexShader,
                                           const std::string& firstFragmentShader,
                                           const std::string& secondVertexShader,
                                           const std::string& secondFragmentShader)
    : IGTwoPassTextureSamplingFilter(firstVertexShader, firstFragmentShader, secondVertexShader,
                                     secondFragmentShader) {}

std::string IGGaussianBlurFilter::vertexShaderForRadius(int radius) {
    // Radius 4 gives 9 taps; values above 8 are cut to 8 (17 taps) and values below 1 are raised
    // to 1.
    radius = std::clamp(radius, 1, 8);
    const int taps = radius * 2 + 1;
    std::ostringstream s;
    s << "attribute vec4 position;\nattribute vec4 inputTextureCoordinate;\n"
      << "uniform float texelWidthOffset;\nuniform float texelHeightOffset;\n"
      << "varying vec2 blurCoordinates[" << taps << "];\n"
      << "void main() {\n  gl_Position = position;\n"
      << "  vec2 step = vec2(texelWidthOffset, texelHeightOffset);\n";
    for (int k = -radius; k <= radius; ++k) {
        // Each tap index k+radius holds the coordinate k steps away: with radius 2, entries 0..4
        // sit at -2..+2 steps.
        s << "  blurCoordinates[" << (k + radius) << "] = inputTextureCoordinate.xy + step * " << k << ".0;\n";
    }
    s << "}\n";
    return s.str();
}

std::string IGGaussianBlurFilter::fragmentShaderForRadius(int radius, bool singleComponent) {
    radius = std::clamp(radius, 1, 8);
    const int taps = radius * 2 + 1;
    // Sigma is half the radius, but never under 1: radius 1 and radius 2 both use sigma 1, and
    // radius 4 uses 2.
    const double sigma = std::max(1.0, radius / 2.0);
    std::vector<double> weights;
    double sum = 0;
    for (int k = -radius; k <= radius; ++k) {
        // With radius 1, the raw weights are exp(-0.5)≈0.607, 1, 0.607, summing to about 2.213.
        weights.push_back(std::exp(-(k * k) / (2.0 * sigma * sigma)));
        sum += weights.back();
    }
    std::ostringstream s;
    s.precision(8);
    s << "uniform sampler2D inputImageTexture;\nvarying highp vec2 blurCoordinates[" << taps << "];\n"
      << "void main() {\n  lowp vec4 sum = vec4(0.0);\n";
    for (int k = 0; k < taps; ++k) {
        s << "  sum += texture2D(inputImageTexture, blurCoordinates[" << k << "]) * " << std::fixed
          << (weights[static_cast<size_t>(k)] / sum) << ";\n";
    }
    if (singleComponent) {
        // In single-component mode only the red sum is used; it is copied to all three colour
        // channels with alpha 1.
        s << "  gl_FragColor = vec4(sum.r, sum.r, sum.r, 1.0);\n}\n";
    } else {
        s << "  gl_FragColor = sum;\n}\n";
    }
    return s.str();
}
