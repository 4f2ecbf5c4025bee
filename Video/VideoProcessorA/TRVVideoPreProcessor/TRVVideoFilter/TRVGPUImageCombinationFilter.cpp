#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUImageCombinationFilter.h"

#include <string>
#include <utility>
#include <vector>

#include "ImageGraph/IGContext.h"
#include "ImageGraph/IGFramebufferCache.h"
#include "ImageGraph/IGLookupFusion.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUVideoCamera.h"

namespace {

// The combination from its three colours on, up to the curved colour in `smoothed`: every program
// shares it word for word, so that each computes what the three-input one does.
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
)";

const char* const kThreeInputDeclarations = R"(
precision highp float;
varying highp vec2 textureCoordinate;
varying highp vec2 textureCoordinate2;
varying highp vec2 textureCoordinate3;
uniform sampler2D inputImageTexture;
uniform sampler2D inputImageTexture2;
uniform sampler2D inputImageTexture3;
uniform mediump float smoothDegree;
)";

const char* const kThreeInputReads = R"(void main() {
    highp vec4 bilateral = texture2D(inputImageTexture, textureCoordinate);
    highp vec4 canny = texture2D(inputImageTexture2, textureCoordinate2);
    highp vec4 origin = texture2D(inputImageTexture3, textureCoordinate3);)";

// A colour stored as an 8-bit framebuffer stores it (x 255, to nearest, ties to even, in full
// precision: medium precision cannot hold the fraction) and read as a texture read gives that
// byte back. The ramp's read keeps the compiler from folding what follows into the rounding.
const char* const kStoredByteDeclarations = R"(uniform sampler2D byteRamp;
highp float asStoredByte(highp float stored) {
    highp float scaled = clamp(stored, 0.0, 1.0) * 255.0;
    highp float level = floor(scaled + 0.5);
    level -= step(0.5, level - scaled) * mod(level, 2.0);
    return texture2D(byteRamp, vec2((level + 0.5) / 256.0, 0.5)).r;
}
)";

const char* const kLookupDeclarations = R"(uniform sampler2D lookupTable;
uniform lowp float lookupWeight;
)";

const char* const kPlainEnding = R"(    gl_FragColor = smoothed;
}
)";

// The curved colour as this pass's framebuffer would have stored it, as the look-up read it.
std::string lookedUpEnding() {
    return std::string(R"(    highp vec4 textureColor = vec4(asStoredByte(smoothed.r), asStoredByte(smoothed.g),
                                   asStoredByte(smoothed.b), asStoredByte(smoothed.a));)") +
           IGLookupStatements("lookupWeight", "lookupTable") + "}\n";
}

const std::string kThreeInputShader = std::string(kThreeInputDeclarations) + kThreeInputReads + kCombinationBody + kPlainEnding;

// The unsmoothed combination of a frame converted here, from the stored bytes of its colour.
std::string planarShader(bool fullRange, bool lookedUp) {
    return std::string(R"(
precision highp float;
varying highp vec2 textureCoordinate;
uniform mediump float smoothDegree;
)") + kTRVYUVConversionDeclarations + kStoredByteDeclarations + (lookedUp ? kLookupDeclarations : "") +
           "void main() {" + TRVYUVConversionStatements(fullRange) + R"(
    highp vec3 converted = rgb;
    highp vec4 origin = vec4(asStoredByte(converted.r), asStoredByte(converted.g), asStoredByte(converted.b), 1.0);
    highp vec4 bilateral = origin;
    highp vec4 canny = origin;)" + kCombinationBody + (lookedUp ? lookedUpEnding() : kPlainEnding);
}

std::string lookedUpThreeInputShader() {
    return std::string(kThreeInputDeclarations) + kStoredByteDeclarations + kLookupDeclarations + kThreeInputReads +
           kCombinationBody + lookedUpEnding();
}

void bindTexture(const IGProgram& program, const char* sampler, GLuint texture, GLint unit) {
    glActiveTexture(static_cast<GLenum>(GL_TEXTURE0 + unit));
    glBindTexture(GL_TEXTURE_2D, texture);
    glUniform1i(program.uniformIndex(sampler), unit);
}

}  // namespace

const char* const kTRVGPUImageBeautifyFragmentShaderString = kThreeInputShader.c_str();

TRVGPUImageCombinationFilter::TRVGPUImageCombinationFilter()
    : IGThreeInputFilter(kTRVGPUImageBeautifyFragmentShaderString), smoothDegree_(*this, "smoothDegree", 0.5f) {
    setTexelCentreInputs(0b111);
}

bool TRVGPUImageCombinationFilter::makeByteRamp() {
    if (byteRamp_) return true;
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
    return true;
}

const IGProgram* TRVGPUImageCombinationFilter::program(Kind kind) {
    const auto slot = static_cast<size_t>(kind);
    if (tried_[slot]) return programs_[slot].get();
    tried_[slot] = true;
    auto& context = IGContext::sharedImageProcessingContext();
    context.useAsCurrentContext();
    if (!makeByteRamp()) return nullptr;
    const bool threeInputs = kind == Kind::LookedUp;
    const std::string fragment =
        threeInputs ? lookedUpThreeInputShader()
                    : planarShader(kind == Kind::PlanarFull || kind == Kind::PlanarFullLookedUp,
                                   kind == Kind::PlanarVideoLookedUp || kind == Kind::PlanarFullLookedUp);
    // Made apart from the filter's own program: a failure here only keeps the passes apart.
    auto made = context.programForShaders(threeInputs ? kIGThreeInputVertexShaderString : kIGVertexShaderString, fragment);
    if (!made->linkTried()) {
        made->addAttribute("position");
        made->addAttribute("inputTextureCoordinate");
        if (threeInputs) {
            made->addAttribute("inputTextureCoordinate2");
            made->addAttribute("inputTextureCoordinate3");
        }
        made->link();
    }
    if (made->initialized()) programs_[slot] = std::move(made);
    return programs_[slot].get();
}

bool TRVGPUImageCombinationFilter::preparePlanarProgram(bool fullRange) {
    program(fullRange ? Kind::PlanarFullLookedUp : Kind::PlanarVideoLookedUp);
    return program(fullRange ? Kind::PlanarFull : Kind::PlanarVideo) != nullptr;
}

std::shared_ptr<IGLookupFilter> TRVGPUImageCombinationFilter::lookupToFuse() const {
    // A capture or a completion block here would see the looked-up picture instead of this one;
    // the colour is rounded as a framebuffer of bytes stores it.
    if (usingNextFrameForImageCapture_ || frameCompletion_ || outputTextureOptions_.type != GL_UNSIGNED_BYTE)
        return nullptr;
    return IGLookupFilterReachedFrom(*this);
}

void TRVGPUImageCombinationFilter::bindLookup(const IGProgram& program, GLint firstUnit) const {
    bindTexture(program, "byteRamp", byteRamp_->texture(), firstUnit);
    const auto table = fusedLookup_->table();
    bindTexture(program, "lookupTable", table->texture(), firstUnit + 1);
    table->useNearestSampling(false);  // the look-up filter's own draw filters it too
    glUniform1f(program.uniformIndex("lookupWeight"), fusedLookup_->drawnWeight());
}

void TRVGPUImageCombinationFilter::renderPlanarFrame(const IGPlanarFrame& frame, CMTime frameTime) {
    const IGProgram* plain = program(frame.fullRange ? Kind::PlanarFull : Kind::PlanarVideo);
    if (!plain) return;
    auto lookup = lookupToFuse();
    const IGProgram* fused = lookup ? program(frame.fullRange ? Kind::PlanarFullLookedUp : Kind::PlanarVideoLookedUp) : nullptr;
    const IGProgram& program = fused ? *fused : *plain;
    auto& context = IGContext::sharedImageProcessingContext();
    context.useAsCurrentContext();
    for (int index = 0; index < inputCount(); ++index) setInputSize(frame.size, index);
    outputFramebuffer_ = context.framebufferCache().fetchFramebuffer(sizeOfFBO(), outputTextureOptions_, false);
    if (!outputFramebuffer_) return;
    beginDrawing(program, uniforms_);
    bindTexture(program, "luminanceTexture", frame.luminance, 2);
    bindTexture(program, "chrominanceTexture", frame.chrominance, 3);
    if (fused) {
        fusedLookup_ = std::move(lookup);
        bindLookup(program, 4);
    } else {
        bindTexture(program, "byteRamp", byteRamp_->texture(), 4);
    }
    glUniformMatrix3fv(program.uniformIndex("colorConversionMatrix"), 1, GL_FALSE, frame.conversion);
    drawStrip(program, IGFullViewVertices(), IGTextureCoordinatesForRotation(kIGNoRotation), 1);
    informTargetsAboutNewFrameAtTime(frameTime);
}

void TRVGPUImageCombinationFilter::renderToTexture(const GLfloat* vertices, const GLfloat* textureCoordinates) {
    preparePrograms();
    // A program that did not link passes the frame through undrawn: then nothing is looked up here.
    auto lookup = linkFailed_ ? nullptr : lookupToFuse();
    fusedProgram_ = lookup ? program(Kind::LookedUp) : nullptr;
    if (fusedProgram_) fusedLookup_ = std::move(lookup);
    IGFilter::renderToTexture(vertices, textureCoordinates);
    fusedProgram_ = nullptr;
}

const IGProgram& TRVGPUImageCombinationFilter::drawingProgram() const {
    return fusedProgram_ ? *fusedProgram_ : IGFilter::drawingProgram();
}

void TRVGPUImageCombinationFilter::bindExtraTextures(const IGProgram& program) {
    if (fusedProgram_) bindLookup(program, 2 + inputCount());
}

void TRVGPUImageCombinationFilter::informTargetsAboutNewFrameAtTime(CMTime frameTime) {
    // The look-up filter hands this frame on as it came, for this announcement only.
    const IGLookedUpFrame lookedUp(std::exchange(fusedLookup_, nullptr));
    IGFilter::informTargetsAboutNewFrameAtTime(frameTime);
}
