#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUImageCombinationFilter.h"

#include <string>
#include <vector>

#include "ImageGraph/IGContext.h"
#include "ImageGraph/IGFramebufferCache.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUVideoCamera.h"

namespace {

// The combination from its three colours on: both programs share it word for word, so that the
// planar one computes what the three-input one does.
const char* const kCombinationBody = R"(
    highp vec4 smoothed;
    lowp float r = origin.r;
    lowp float g = origin.g;
    lowp float b = origin.b;
    if (canny.r < 0.2 && r > 0.3725 && g > 0.1568 && b > 0.0784 && r > b &&
        (max(max(r, g), b) - min(min(r, g), b)) > 0.0588 && abs(r - g) > 0.0588) {
        smoothed = (1.0 - smoothDegree) * (origin - bilateral) + bilateral;
    } else {
        smoothed = origin;
    }
    smoothed.r = log(1.0 + 0.2 * smoothed.r) / log(1.2);
    smoothed.g = log(1.0 + 0.2 * smoothed.g) / log(1.2);
    smoothed.b = log(1.0 + 0.2 * smoothed.b) / log(1.2);
    gl_FragColor = smoothed;
}
)";

const std::string kThreeInputShader = std::string(R"(
precision highp float;
varying highp vec2 textureCoordinate;
varying highp vec2 textureCoordinate2;
varying highp vec2 textureCoordinate3;
uniform sampler2D inputImageTexture;
uniform sampler2D inputImageTexture2;
uniform sampler2D inputImageTexture3;
uniform mediump float smoothDegree;
void main() {
    highp vec4 bilateral = texture2D(inputImageTexture, textureCoordinate);
    highp vec4 canny = texture2D(inputImageTexture2, textureCoordinate2);
    highp vec4 origin = texture2D(inputImageTexture3, textureCoordinate3);)") + kCombinationBody;

// The unsmoothed combination of a frame converted here. The converted colour is stored as the
// conversion's 8-bit framebuffer stores it (x 255, to nearest, ties to even, in full precision:
// medium precision cannot hold the fraction) and read as a texture read gives that byte back.
std::string planarShader(bool fullRange) {
    return std::string(R"(
precision highp float;
varying highp vec2 textureCoordinate;
uniform sampler2D byteRamp;
uniform mediump float smoothDegree;
)") + kTRVYUVConversionDeclarations + R"(
highp float asStoredByte(highp float stored) {
    highp float scaled = clamp(stored, 0.0, 1.0) * 255.0;
    highp float level = floor(scaled + 0.5);
    level -= step(0.5, level - scaled) * mod(level, 2.0);
    return texture2D(byteRamp, vec2((level + 0.5) / 256.0, 0.5)).r;
}
void main() {)" + TRVYUVConversionStatements(fullRange) + R"(
    highp vec3 converted = rgb;
    highp vec4 origin = vec4(asStoredByte(converted.r), asStoredByte(converted.g), asStoredByte(converted.b), 1.0);
    highp vec4 bilateral = origin;
    highp vec4 canny = origin;)" + kCombinationBody;
}

}  // namespace

const char* const kTRVGPUImageBeautifyFragmentShaderString = kThreeInputShader.c_str();

TRVGPUImageCombinationFilter::TRVGPUImageCombinationFilter()
    : IGThreeInputFilter(kTRVGPUImageBeautifyFragmentShaderString), smoothDegree_(*this, "smoothDegree", 0.5f) {
    setTexelCentreInputs(0b111);
}

bool TRVGPUImageCombinationFilter::preparePlanarProgram(bool fullRange) {
    const size_t slot = fullRange ? 1 : 0;
    if (planarTried_[slot]) return planarPrograms_[slot] != nullptr;
    planarTried_[slot] = true;
    auto& context = IGContext::sharedImageProcessingContext();
    context.useAsCurrentContext();
    if (!byteRamp_) {
        IGTextureOptions options;
        options.minFilter = GL_NEAREST;
        options.magFilter = GL_NEAREST;
        auto ramp = std::make_shared<IGFramebuffer>(CGSize{256, 1}, options, true);
        if (!ramp->valid()) return false;
        std::vector<uint8_t> bytes;
        for (int level = 0; level < 256; ++level) {
            const auto byte = static_cast<uint8_t>(level);
            bytes.insert(bytes.end(), {byte, byte, byte, 255});
        }
        glActiveTexture(GL_TEXTURE1);
        glBindTexture(GL_TEXTURE_2D, ramp->texture());
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 256, 1, GL_RGBA, GL_UNSIGNED_BYTE, bytes.data());
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        byteRamp_ = std::move(ramp);
    }
    // Made apart from the filter's own program: a failure here only keeps the conversion pass.
    auto program = context.programForShaders(kIGVertexShaderString, planarShader(fullRange));
    if (!program->linkTried()) {
        program->addAttribute("position");
        program->addAttribute("inputTextureCoordinate");
        program->link();
    }
    if (program->initialized()) planarPrograms_[slot] = std::move(program);
    return planarPrograms_[slot] != nullptr;
}

void TRVGPUImageCombinationFilter::renderPlanarFrame(const IGPlanarFrame& frame, CMTime frameTime) {
    if (!preparePlanarProgram(frame.fullRange)) return;
    const auto& program = *planarPrograms_[frame.fullRange ? 1 : 0];
    auto& context = IGContext::sharedImageProcessingContext();
    context.useAsCurrentContext();
    for (int index = 0; index < inputCount(); ++index) setInputSize(frame.size, index);
    outputFramebuffer_ = context.framebufferCache().fetchFramebuffer(sizeOfFBO(), outputTextureOptions_, false);
    if (!outputFramebuffer_) return;
    beginDrawing(program, uniforms_);
    const std::pair<const char*, GLuint> textures[] = {
        {"luminanceTexture", frame.luminance}, {"chrominanceTexture", frame.chrominance}, {"byteRamp", byteRamp_->texture()}};
    for (GLint unit = 0; const auto& [sampler, texture] : textures) {
        glActiveTexture(static_cast<GLenum>(GL_TEXTURE2 + unit));
        glBindTexture(GL_TEXTURE_2D, texture);
        glUniform1i(program.uniformIndex(sampler), 2 + unit);
        ++unit;
    }
    glUniformMatrix3fv(program.uniformIndex("colorConversionMatrix"), 1, GL_FALSE, frame.conversion);
    drawStrip(program, IGFullViewVertices(), IGTextureCoordinatesForRotation(kIGNoRotation), 1);
    informTargetsAboutNewFrameAtTime(frameTime);
}
