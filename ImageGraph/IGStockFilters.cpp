/*
 * Builds the GLSL programs of the stock filters and the constructors and setters that feed their
 * uniforms. The colour-matrix family composes its 4x4 matrix on the CPU under a mutex, then
 * uploads it in column-major order and records whether it is the identity. The bilateral and
 * look-up shaders are generated as text from weights or uniform names. The Canny filter wires five
 * passes into a group. A pass that fuses the look-up reads the look-up filter's table and weight
 * on the processing queue, then sets frameLookedUp_ so that filter hands the frame on undrawn.
 */
#include "ImageGraph/IGStockFilters.h"

#include <array>
#include <cmath>
#include <sstream>

#include "ImageGraph/IGContext.h"

namespace {

// Blends the matrix result with the source by intensity: 1 gives M x colour, 0 gives the source,
// 0.5 an even mix. The matrix multiplies the whole rgba vector, so its fourth row sets alpha.
const char* const kColorMatrixFragment = R"(
varying highp vec2 textureCoordinate;
uniform sampler2D inputImageTexture;
uniform lowp mat4 colorMatrix;
uniform lowp float intensity;
void main() {
    lowp vec4 textureColor = texture2D(inputImageTexture, textureCoordinate);
    lowp vec4 outputColor = colorMatrix * textureColor;
    gl_FragColor = (intensity * outputColor) + ((1.0 - intensity) * textureColor);
}
)";

// Adds brightness to r, g and b and keeps alpha: brightness 0.2 turns 0.5 into 0.7.
const char* const kBrightnessFragment = R"(
varying highp vec2 textureCoordinate;
uniform sampler2D inputImageTexture;
uniform lowp float brightness;
void main() {
    lowp vec4 textureColor = texture2D(inputImageTexture, textureCoordinate);
    gl_FragColor = vec4((textureColor.rgb + vec3(brightness)), textureColor.w);
}
)";

// Scales r, g and b by 2 to the power exposure: exposure 1 doubles them, -1 halves them, 0 leaves
// them.
const char* const kExposureFragment = R"(
varying highp vec2 textureCoordinate;
uniform sampler2D inputImageTexture;
uniform highp float exposure;
void main() {
    highp vec4 textureColor = texture2D(inputImageTexture, textureCoordinate);
    gl_FragColor = vec4(textureColor.rgb * pow(2.0, exposure), textureColor.w);
}
)";

const char* const kContrastFragment = R"(
varying highp vec2 textureCoordinate;
uniform sampler2D inputImageTexture;
uniform lowp float contrast;
void main() {
    lowp vec4 textureColor = texture2D(inputImageTexture, textureCoordinate);
    gl_FragColor = vec4(((textureColor.rgb - vec3(0.5)) * contrast + vec3(0.5)), textureColor.w);
}
)";

// Mixes the pixel's luminance grey with its colour: saturation 0 gives grey, 1 the colour
// unchanged, and values above 1 push the colour further from the grey.
const char* const kSaturationFragment = R"(
varying highp vec2 textureCoordinate;
uniform sampler2D inputImageTexture;
uniform lowp float saturation;
const mediump vec3 luminanceWeighting = vec3(0.2125, 0.7154, 0.0721);
void main() {
    lowp vec4 textureColor = texture2D(inputImageTexture, textureCoordinate);
    lowp float luminance = dot(textureColor.rgb, luminanceWeighting);
    lowp vec3 greyScaleColor = vec3(luminance);
    gl_FragColor = vec4(mix(greyScaleColor, textureColor.rgb, saturation), textureColor.w);
}
)";

// Hue turns in the YIQ plane; a grey pixel (no chroma) has no hue and stays as it is.
const char* const kHueFragment = R"(
precision highp float;
varying highp vec2 textureCoordinate;
uniform sampler2D inputImageTexture;
uniform mediump float hueAdjust;
const highp vec4 kRGBToYPrime = vec4(0.299, 0.587, 0.114, 0.0);
const highp vec4 kRGBToI = vec4(0.595716, -0.274453, -0.321263, 0.0);
const highp vec4 kRGBToQ = vec4(0.211456, -0.522591, 0.31135, 0.0);
void main() {
    highp vec4 color = texture2D(inputImageTexture, textureCoordinate);
    highp float YPrime = dot(color, kRGBToYPrime);
    highp float I = dot(color, kRGBToI);
    highp float Q = dot(color, kRGBToQ);
    highp float chroma = sqrt(I * I + Q * Q);
    if (chroma > 0.00001 && hueAdjust != 0.0) {
        highp float hue = atan(Q, I) - hueAdjust;
        Q = chroma * sin(hue);
        I = chroma * cos(hue);
        // The inverse of the matrix above, so an unturned colour comes back exactly.
        highp vec3 yiq = vec3(YPrime, I, Q);
        color.r = dot(yiq, vec3(1.0, 0.9563, 0.6210));
        color.g = dot(yiq, vec3(1.0, -0.2721, -0.6474));
        color.b = dot(yiq, vec3(1.0, -1.1070, 1.7046));
    }
    gl_FragColor = color;
}
)";

// Sends the centre, its four direct neighbours one texel step away and the kernel weights to the
// fragment stage. The centre weight 1 + 4s less four neighbours of weight s sums to 1, so flat
// regions keep their value: with s = 0.5 and every tap 0.4, 0.4 x 3 - 4 x 0.4 x 0.5 = 0.4.
const char* const kSharpenVertex = R"(
attribute vec4 position;
attribute vec4 inputTextureCoordinate;
uniform float imageWidthFactor;
uniform float imageHeightFactor;
uniform float sharpness;
varying vec2 textureCoordinate;
varying vec2 leftTextureCoordinate;
varying vec2 rightTextureCoordinate;
varying vec2 topTextureCoordinate;
varying vec2 bottomTextureCoordinate;
varying float centerMultiplier;
varying float edgeMultiplier;
void main() {
    gl_Position = position;
    vec2 widthStep = vec2(imageWidthFactor, 0.0);
    vec2 heightStep = vec2(0.0, imageHeightFactor);
    textureCoordinate = inputTextureCoordinate.xy;
    leftTextureCoordinate = inputTextureCoordinate.xy - widthStep;
    rightTextureCoordinate = inputTextureCoordinate.xy + widthStep;
    topTextureCoordinate = inputTextureCoordinate.xy + heightStep;
    bottomTextureCoordinate = inputTextureCoordinate.xy - heightStep;
    centerMultiplier = 1.0 + 4.0 * sharpness;
    edgeMultiplier = sharpness;
}
)";

// Applies the five-tap kernel to rgb, so a pixel brighter than its neighbours gets brighter still.
const char* const kSharpenFragment = R"(
precision highp float;
varying highp vec2 textureCoordinate;
varying highp vec2 leftTextureCoordinate;
varying highp vec2 rightTextureCoordinate;
varying highp vec2 topTextureCoordinate;
varying highp vec2 bottomTextureCoordinate;
varying highp float centerMultiplier;
varying highp float edgeMultiplier;
uniform sampler2D inputImageTexture;
void main() {
    mediump vec3 textureColor = texture2D(inputImageTexture, textureCoordinate).rgb;
    mediump vec3 leftTextureColor = texture2D(inputImageTexture, leftTextureCoordinate).rgb;
    mediump vec3 rightTextureColor = texture2D(inputImageTexture, rightTextureCoordinate).rgb;
    mediump vec3 topTextureColor = texture2D(inputImageTexture, topTextureCoordinate).rgb;
    mediump vec3 bottomTextureColor = texture2D(inputImageTexture, bottomTextureCoordinate).rgb;
    gl_FragColor = vec4((textureColor * centerMultiplier - (leftTextureColor * edgeMultiplier +
                        rightTextureColor * edgeMultiplier + topTextureColor * edgeMultiplier +
                        bottomTextureColor * edgeMultiplier)),
                        texture2D(inputImageTexture, bottomTextureCoordinate).w);
}
)";


// The second image covers the first by its own alpha times mixturePercent: alpha 1 with
// mixturePercent 0.5 gives an even mix, alpha 0 leaves the first image. The result's alpha is the
// first image's.
const char* const kAlphaBlendFragment = R"(
varying highp vec2 textureCoordinate;
varying highp vec2 textureCoordinate2;
uniform sampler2D inputImageTexture;
uniform sampler2D inputImageTexture2;
uniform lowp float mixturePercent;
void main() {
    lowp vec4 textureColor = texture2D(inputImageTexture, textureCoordinate);
    lowp vec4 textureColor2 = texture2D(inputImageTexture2, textureCoordinate2);
    gl_FragColor = vec4(mix(textureColor.rgb, textureColor2.rgb, textureColor2.a * mixturePercent),
                        textureColor.a);
}
)";

// Replaces rgb with its weighted sum, the grey the Canny chain starts from, and keeps alpha.
const char* const kLuminanceFragment = R"(
precision highp float;
varying vec2 textureCoordinate;
uniform sampler2D inputImageTexture;
const highp vec3 W = vec3(0.2125, 0.7154, 0.0721);
void main() {
    lowp vec4 textureColor = texture2D(inputImageTexture, textureCoordinate);
    float luminance = dot(textureColor.rgb, W);
    gl_FragColor = vec4(vec3(luminance), textureColor.a);
}
)";

// Computes the eight neighbour coordinates once per vertex, so the 3x3 fragment shaders only read
// them. Top is minus texelHeight and bottom plus, and the diagonals combine both signs: topRight
// is (+texelWidth, -texelHeight).
const char* const k3x3Vertex = R"(
attribute vec4 position;
attribute vec4 inputTextureCoordinate;
uniform float texelWidth;
uniform float texelHeight;
varying vec2 textureCoordinate;
varying vec2 leftTextureCoordinate;
varying vec2 rightTextureCoordinate;
varying vec2 topTextureCoordinate;
varying vec2 topLeftTextureCoordinate;
varying vec2 topRightTextureCoordinate;
varying vec2 bottomTextureCoordinate;
varying vec2 bottomLeftTextureCoordinate;
varying vec2 bottomRightTextureCoordinate;
void main() {
    gl_Position = position;
    vec2 widthStep = vec2(texelWidth, 0.0);
    vec2 heightStep = vec2(0.0, texelHeight);
    vec2 widthHeightStep = vec2(texelWidth, texelHeight);
    vec2 widthNegativeHeightStep = vec2(texelWidth, -texelHeight);
    textureCoordinate = inputTextureCoordinate.xy;
    leftTextureCoordinate = inputTextureCoordinate.xy - widthStep;
    rightTextureCoordinate = inputTextureCoordinate.xy + widthStep;
    topTextureCoordinate = inputTextureCoordinate.xy - heightStep;
    topLeftTextureCoordinate = inputTextureCoordinate.xy - widthHeightStep;
    topRightTextureCoordinate = inputTextureCoordinate.xy + widthNegativeHeightStep;
    bottomTextureCoordinate = inputTextureCoordinate.xy + heightStep;
    bottomLeftTextureCoordinate = inputTextureCoordinate.xy - widthNegativeHeightStep;
    bottomRightTextureCoordinate = inputTextureCoordinate.xy + widthHeightStep;
}
)";

// Declares the varyings of k3x3Vertex, and the names must match it or the program will not link.
// Adjacent string literals join at compile time, so each 3x3 fragment below is one constant: the
// precision line, this block and its body.
#define IG_3X3_VARYINGS                                  \
    "varying vec2 textureCoordinate;\n"                  \
    "varying vec2 leftTextureCoordinate;\n"              \
    "varying vec2 rightTextureCoordinate;\n"             \
    "varying vec2 topTextureCoordinate;\n"               \
    "varying vec2 topLeftTextureCoordinate;\n"           \
    "varying vec2 topRightTextureCoordinate;\n"          \
    "varying vec2 bottomTextureCoordinate;\n"            \
    "varying vec2 bottomLeftTextureCoordinate;\n"        \
    "varying vec2 bottomRightTextureCoordinate;\n"

// Gradient magnitude in red, the gradient direction snapped to one of eight neighbours in green
// and blue (0, 0.5 or 1 per axis).
const char* const kDirectionalSobelFragment = "precision mediump float;\n" IG_3X3_VARYINGS R"(
uniform sampler2D inputImageTexture;
void main() {
    float bottomLeftIntensity = texture2D(inputImageTexture, bottomLeftTextureCoordinate).r;
    float topRightIntensity = texture2D(inputImageTexture, topRightTextureCoordinate).r;
    float topLeftIntensity = texture2D(inputImageTexture, topLeftTextureCoordinate).r;
    float bottomRightIntensity = texture2D(inputImageTexture, bottomRightTextureCoordinate).r;
    float leftIntensity = texture2D(inputImageTexture, leftTextureCoordinate).r;
    float rightIntensity = texture2D(inputImageTexture, rightTextureCoordinate).r;
    float bottomIntensity = texture2D(inputImageTexture, bottomTextureCoordinate).r;
    float topIntensity = texture2D(inputImageTexture, topTextureCoordinate).r;
    vec2 gradientDirection;
    gradientDirection.x = -bottomLeftIntensity - 2.0 * leftIntensity - topLeftIntensity + bottomRightIntensity +
                          2.0 * rightIntensity + topRightIntensity;
    gradientDirection.y = -topLeftIntensity - 2.0 * topIntensity - topRightIntensity + bottomLeftIntensity +
                          2.0 * bottomIntensity + bottomRightIntensity;
    float gradientMagnitude = length(gradientDirection);
    vec2 normalizedDirection = vec2(0.0);
    if (gradientMagnitude > 0.0) {
        normalizedDirection = gradientDirection / gradientMagnitude;
        normalizedDirection = sign(normalizedDirection) * floor(abs(normalizedDirection) + 0.617316);
    }
    normalizedDirection = (normalizedDirection + 1.0) * 0.5;
    gl_FragColor = vec4(gradientMagnitude, normalizedDirection.x, normalizedDirection.y, 1.0);
}
)";

// Turns the Sobel encoding back into a step of -1, 0 or 1 texels per axis. A gradient of (3, 0) is
// normalised to (1, 0) and stored as green 1, blue 0.5, so here it samples the right and left
// neighbours. A pixel survives only if its magnitude is at least both of theirs, then fades in by
// smoothstep between the thresholds: with 0.1 and 0.4, a magnitude of 0.25 gives 0.5, 0.05 gives 0
// and 0.5 gives 1.
const char* const kNonMaximumSuppressionFragment = "precision mediump float;\n" IG_3X3_VARYINGS R"(
uniform sampler2D inputImageTexture;
uniform highp float texelWidth;
uniform highp float texelHeight;
uniform mediump float upperThreshold;
uniform mediump float lowerThreshold;
void main() {
    vec3 currentGradientAndDirection = texture2D(inputImageTexture, textureCoordinate).rgb;
    vec2 gradientDirection = ((currentGradientAndDirection.gb * 2.0) - 1.0) * vec2(texelWidth, texelHeight);
    float firstSampledGradientMagnitude = texture2D(inputImageTexture, textureCoordinate + gradientDirection).r;
    float secondSampledGradientMagnitude = texture2D(inputImageTexture, textureCoordinate - gradientDirection).r;
    float multiplier = step(firstSampledGradientMagnitude, currentGradientAndDirection.r);
    multiplier = multiplier * step(secondSampledGradientMagnitude, currentGradientAndDirection.r);
    float thresholdCompliance = smoothstep(lowerThreshold, upperThreshold, currentGradientAndDirection.r);
    multiplier = multiplier * thresholdCompliance;
    gl_FragColor = vec4(multiplier, multiplier, multiplier, 1.0);
}
)";

// Makes a pixel white only if it is at least 0.01 and its 3x3 block sums to 1.5 or more, so a
// half-strength pixel needs strong neighbours. Centre 0.5 alone sums to 0.5 and goes black, and
// centre 0.5 beside a full 1.0 sums to 1.5 and turns full white.
const char* const kWeakPixelInclusionFragment = "precision mediump float;\n" IG_3X3_VARYINGS R"(
uniform sampler2D inputImageTexture;
void main() {
    float bottomLeftIntensity = texture2D(inputImageTexture, bottomLeftTextureCoordinate).r;
    float topRightIntensity = texture2D(inputImageTexture, topRightTextureCoordinate).r;
    float topLeftIntensity = texture2D(inputImageTexture, topLeftTextureCoordinate).r;
    float bottomRightIntensity = texture2D(inputImageTexture, bottomRightTextureCoordinate).r;
    float leftIntensity = texture2D(inputImageTexture, leftTextureCoordinate).r;
    float rightIntensity = texture2D(inputImageTexture, rightTextureCoordinate).r;
    float bottomIntensity = texture2D(inputImageTexture, bottomTextureCoordinate).r;
    float topIntensity = texture2D(inputImageTexture, topTextureCoordinate).r;
    float centerIntensity = texture2D(inputImageTexture, textureCoordinate).r;
    float pixelIntensitySum = bottomLeftIntensity + topRightIntensity + topLeftIntensity + bottomRightIntensity +
                              leftIntensity + rightIntensity + bottomIntensity + topIntensity + centerIntensity;
    float sumTest = step(1.5, pixelIntensitySum);
    float pixelTest = step(0.01, centerIntensity);
    gl_FragColor = vec4(vec3(sumTest * pixelTest), 1.0);
}
)";

// GLSL mat4 from rows (column-major upload).
std::array<float, 16> columnMajor(const IGColorMatrixFilter::Matrix& m) {
    std::array<float, 16> out{};
    for (size_t row = 0; row < 4; ++row) {
        // GLSL reads a mat4 column by column, so row r, column c lands at index c x 4 + r: the top
        // row's second entry m[0][1] goes to out[4].
        for (size_t column = 0; column < 4; ++column) out[column * 4 + row] = m[row][column];
    }
    return out;
}

// Each output channel copies its own input channel, and this is also the matrix setColorMatrix
// compares against for identity_.
IGColorMatrixFilter::Matrix identity() {
    return {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
}

// Row-by-column product. The matrix multiplies the colour from the left, so multiply(a, b) applied
// to a colour runs b first, then a.
IGColorMatrixFilter::Matrix multiply(const IGColorMatrixFilter::Matrix& a, const IGColorMatrixFilter::Matrix& b) {
    IGColorMatrixFilter::Matrix out{};
    for (size_t i = 0; i < 4; ++i) {
        for (size_t j = 0; j < 4; ++j) {
            float sum = 0;
            for (size_t k = 0; k < 4; ++k) sum += a[i][k] * b[k][j];
            out[i][j] = sum;
        }
    }
    return out;
}

}  // namespace

// SAMPLES is baked in as a constant because the varying array needs a fixed size. Offsets are
// centred by integer division: for 9 samples, i - 4 runs from -4 to 4 steps of the texel offset
// uniforms.
std::string IGBilateralVertexShader(int samples) {
    std::ostringstream s;
    s << "attribute vec4 position;\nattribute vec4 inputTextureCoordinate;\n"
      << "const int SAMPLES = " << samples << ";\n"
      << "uniform float texelWidthOffset;\nuniform float texelHeightOffset;\n"
      << "varying vec2 blurCoordinates[SAMPLES];\n"
      << "void main() {\n"
      << "    gl_Position = position;\n"
      << "    vec2 singleStepOffset = vec2(texelWidthOffset, texelHeightOffset);\n"
      << "    for (int i = 0; i < SAMPLES; i++) {\n"
      << "        blurCoordinates[i] = inputTextureCoordinate.xy + float(i - (SAMPLES - 1) / 2) * singleStepOffset;\n"
      << "    }\n}\n";
    return s.str();
}

// Unrolls the sampling into straight-line statements with each base weight written as a literal.
// weights[centre] is read unconditionally, so weights must not be empty. The centre gets its
// weight in full, and every other sample is cut by its colour distance from the centre.
std::string IGBilateralFragmentShader(const std::vector<float>& weights) {
    const size_t samples = weights.size();
    const size_t centre = samples / 2;
    std::ostringstream s;
    // std::fixed always prints a decimal point, so a weight of 1 becomes the float literal
    // 1.00000000, not the int literal 1 that GLSL ES will not assign to a float.
    s.precision(8);
    s << std::fixed << "precision highp float;\nuniform sampler2D inputImageTexture;\n"
      << "varying highp vec2 blurCoordinates[" << samples << "];\n"
      << "uniform mediump float distanceNormalizationFactor;\n"
      << "void main() {\n"
      << "    lowp vec4 centralColor = texture2D(inputImageTexture, blurCoordinates[" << centre << "]);\n"
      << "    lowp float gaussianWeightTotal = " << weights[centre] << ";\n"
      << "    lowp vec4 sum = centralColor * " << weights[centre] << ";\n"
      << "    lowp vec4 sampleColor;\n    lowp float gaussianWeight;\n";
    for (size_t i = 0; i < samples; ++i) {
        // The centre already seeded both sum and total, so it is skipped here to avoid counting it
        // twice.
        if (i == centre) continue;
        s << "    sampleColor = texture2D(inputImageTexture, blurCoordinates[" << i << "]);\n"
          << "    gaussianWeight = " << weights[i]
          << " * (1.0 - min(distance(centralColor, sampleColor) * distanceNormalizationFactor, 1.0));\n"
          << "    gaussianWeightTotal += gaussianWeight;\n    sum += sampleColor * gaussianWeight;\n";
    }
    // Dividing by the weights actually used renormalises. With factor 8 and every neighbour 0.125
    // or more away in colour, only the centre's weight remains and the pixel comes out unchanged.
    s << "    gl_FragColor = sum / gaussianWeightTotal;\n}\n";
    return s.str();
}

// Returns statements, not a program: the caller must already have textureColor in scope and must
// declare the named uniform and sampler. Blue 0.5 gives blueColor 31.5, so tile 31 (row 3, column
// 7) and tile 32 (row 4, column 0) are read at r, g and mixed half and half.
std::string IGLookupStatements(const std::string& weightUniform, const std::string& tableSampler) {
    // Each tile spans 0.125 of the table. The half-texel offset and the 0.125 - 1/512 span put r
    // and g of 0 and 1 on the centres of the tile's outer texels, so samples do not bleed into a
    // neighbouring tile.
    std::string text = R"(
    highp float blueColor = textureColor.b * 63.0;
    highp vec2 quad1;
    quad1.y = floor(floor(blueColor) / 8.0);
    quad1.x = floor(blueColor) - (quad1.y * 8.0);
    highp vec2 quad2;
    quad2.y = floor(ceil(blueColor) / 8.0);
    quad2.x = ceil(blueColor) - (quad2.y * 8.0);
    highp vec2 texPos1;
    texPos1.x = (quad1.x * 0.125) + 0.5 / 512.0 + ((0.125 - 1.0 / 512.0) * textureColor.r);
    texPos1.y = (quad1.y * 0.125) + 0.5 / 512.0 + ((0.125 - 1.0 / 512.0) * textureColor.g);
    highp vec2 texPos2;
    texPos2.x = (quad2.x * 0.125) + 0.5 / 512.0 + ((0.125 - 1.0 / 512.0) * textureColor.r);
    texPos2.y = (quad2.y * 0.125) + 0.5 / 512.0 + ((0.125 - 1.0 / 512.0) * textureColor.g);
    lowp vec4 newColor1 = texture2D(TABLE, texPos1);
    lowp vec4 newColor2 = texture2D(TABLE, texPos2);
    lowp vec4 newColor = mix(newColor1, newColor2, fract(blueColor));
    gl_FragColor = mix(textureColor, vec4(newColor.rgb, textureColor.w), WEIGHT);
)";
    const auto replaceAll = [&text](const std::string& placeholder, const std::string& name) {
        // The search resumes after the inserted name, so a name that itself contains the
        // placeholder is not replaced again in an endless loop.
        for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + name.size())) {
            text.replace(at, placeholder.size(), name);
        }
    };
    replaceAll("WEIGHT", weightUniform);
    replaceAll("TABLE", tableSampler);
    return text;
}

// Declares the weight uniform under the caller's name, matching the IGFloatSetting bound to that
// name, then closes main after the shared statements.
std::string IGLookupFragmentShader(const std::string& weightUniform) {
    return R"(
precision highp float;
varying highp vec2 textureCoordinate;
varying highp vec2 textureCoordinate2;
uniform sampler2D inputImageTexture;
uniform sampler2D inputImageTexture2;
uniform lowp float )" + weightUniform + R"(;
void main() {
    highp vec4 textureColor = texture2D(inputImageTexture, textureCoordinate);)" +
           IGLookupStatements(weightUniform, "inputImageTexture2") + "}\n";
}

// matrix_ starts as identity, and setColorMatrix runs as well so the colorMatrix uniform and
// identity_ are set too. In the mask, bit 0 stands for input 0, as in the look-up filter's 0b01.
IGColorMatrixFilter::IGColorMatrixFilter() : IGFilter(kColorMatrixFragment), matrix_(identity()) {
    setTexelCentreInputs(0b1);
    setColorMatrix(identity());
}

IGColorMatrixFilter::Matrix IGColorMatrixFilter::colorMatrix() const {
    // Returns a copy under the lock, so a caller never sees a matrix half written by a concurrent
    // setter.
    std::lock_guard lock(matrixMutex_);
    return matrix_;
}

void IGColorMatrixFilter::setColorMatrix(const Matrix& matrix) {
    {
        std::lock_guard lock(matrixMutex_);
        matrix_ = matrix;
    }
    // The identity leaves every pixel as it is, whatever the intensity.
    identity_.store(matrix == identity());
    // The identity test uses exact float equality, so operations that only nearly cancel, such as
    // hue turns of +30 and -30, may leave a matrix that still draws.
    setMatrix4f("colorMatrix", columnMajor(matrix));
}

// Intensity only changes the blend in the shader and plays no part in passesFramesUnchanged.
void IGColorMatrixFilter::setIntensity(float intensity) { intensity_.set(intensity); }

// Each row weights the input's r, g and b into a brown-toned grey, and the last row passes alpha.
// White (1, 1, 1) maps to (1.2, 1.0, 0.8), so red can exceed 1 in bright pixels.
IGSepiaFilter::IGSepiaFilter() {
    setColorMatrix({{{0.3588f, 0.7044f, 0.1368f, 0.0f},
                     {0.2990f, 0.5870f, 0.1140f, 0.0f},
                     {0.2392f, 0.4696f, 0.0912f, 0.0f},
                     {0.0f, 0.0f, 0.0f, 1.0f}}});
}

// Starts from identity so the first operation acts on unchanged colour.
IGHSBFilter::IGHSBFilter() { reset(); }

// Discards every operation composed so far.
void IGHSBFilter::reset() { setColorMatrix(identity()); }

// The stored matrix becomes operation x current, so the colour passes through the earlier
// operations first and this one last.
void IGHSBFilter::concat(const Matrix& operation) { setColorMatrix(multiply(operation, colorMatrix())); }

// Scales r, g and b and leaves alpha, so composing 2 and then 0.5 gives back the identity.
void IGHSBFilter::adjustBrightness(float scale) {
    Matrix m = identity();
    m[0][0] = m[1][1] = m[2][2] = scale;
    concat(m);
}

// Row r holds (1 - s) times the grey weights plus s on its own channel. s = 1 is identity, and s =
// 0 makes every row (0.3, 0.59, 0.11), so all channels equal the grey. Each row sums to 1, so grey
// input stays grey.
void IGHSBFilter::adjustSaturation(float s) {
    constexpr float rw = 0.3f, gw = 0.59f, bw = 0.11f;
    Matrix m = identity();
    for (size_t row = 0; row < 3; ++row) {
        m[row][0] = (1.0f - s) * rw;
        m[row][1] = (1.0f - s) * gw;
        m[row][2] = (1.0f - s) * bw;
        m[row][row] += s;
    }
    concat(m);
}

void IGHSBFilter::rotateHue(float degrees) {
    // Rotation about the grey axis (1, 1, 1).
    const double a = degrees * M_PI / 180.0;
    // Each row sums to c + 3k = 1, so greys keep their value. At 0 degrees c = 1 and k = r = 0,
    // giving identity. At 120 degrees c = -0.5 and k = r = 0.5, so red moves to green, green to
    // blue and blue to red.
    const float c = static_cast<float>(std::cos(a));
    const float s = static_cast<float>(std::sin(a));
    const float k = (1.0f - c) / 3.0f;
    const float r = static_cast<float>(std::sqrt(1.0 / 3.0)) * s;
    Matrix m = identity();
    m[0] = {c + k, k - r, k + r, 0};
    m[1] = {k + r, c + k, k - r, 0};
    m[2] = {k - r, k + r, c + k, 0};
    concat(m);
}

// Each scalar adjuster binds its IGFloatSetting to the uniform of that name with its neutral
// value, so brightness, exposure, contrast and saturation filters pass frames on until set.
IGBrightnessFilter::IGBrightnessFilter() : IGFilter(kBrightnessFragment), value_(*this, "brightness", 0.0f) {
    setTexelCentreInputs(0b1);
}
IGExposureFilter::IGExposureFilter() : IGFilter(kExposureFragment), value_(*this, "exposure", 0.0f) {
    setTexelCentreInputs(0b1);
}
IGContrastFilter::IGContrastFilter() : IGFilter(kContrastFragment), value_(*this, "contrast", 1.0f) {
    setTexelCentreInputs(0b1);
}
IGSaturationFilter::IGSaturationFilter() : IGFilter(kSaturationFragment), value_(*this, "saturation", 1.0f) {
    setTexelCentreInputs(0b1);
}

// Unlike the scalar adjusters it starts at 90 degrees, so a new hue filter draws.
IGHueFilter::IGHueFilter() : IGFilter(kHueFragment), value_(*this, "hueAdjust", 0.0f) { setHue(90.0f); }
void IGHueFilter::setHue(float degrees) {
    // fmod keeps the sign: 450 gives 90 and -90 stays -90. setHue(360) leaves 0, so frames pass
    // undrawn. Non-finite degrees make fmod NaN, which is replaced by 0 so the uniform never
    // carries NaN.
    const double turned = std::fmod(static_cast<double>(degrees), 360.0);
    value_.set(degrees, std::isfinite(turned) ? static_cast<float>(turned * M_PI / 180.0) : 0.0f);
}

IGSharpenFilter::IGSharpenFilter()
    : IGFilter(kSharpenVertex, kSharpenFragment, 1), value_(*this, "sharpness", 0.0f) {}
// One texel in texture coordinates per axis: a 640-pixel-wide frame gives imageWidthFactor
// 0.0015625. It is written into uniforms_ directly, not through a setting.
void IGSharpenFilter::setupFilterForSize(CGSize size) {
    uniforms_["imageWidthFactor"] = static_cast<float>(1.0 / size.width);
    uniforms_["imageHeightFactor"] = static_cast<float>(1.0 / size.height);
}

namespace {
// A constant array, not a vector: nothing to destroy at exit while a filter is still built on the
// processing queue.
constexpr std::array<float, 9> kLibraryBilateralWeights = {0.05f, 0.09f, 0.12f, 0.15f, 0.18f, 0.15f, 0.12f, 0.09f, 0.05f};
// Copies the nine weights, which sum to 1 with 0.18 at the centre, into a new vector on each call
// for the shader generator.
std::vector<float> libraryBilateralWeights() { return {kLibraryBilateralWeights.begin(), kLibraryBilateralWeights.end()}; }
}

// Both passes get identical nine-tap shaders, so each pass's direction comes only from its texel
// offset uniforms.
IGBilateralFilter::IGBilateralFilter()
    : IGGaussianBlurFilter(IGBilateralVertexShader(9), IGBilateralFragmentShader(libraryBilateralWeights()),
                           IGBilateralVertexShader(9), IGBilateralFragmentShader(libraryBilateralWeights())) {
    setTexelSpacingMultiplier(4.0);
    // Goes through the setter so both passes receive the uniform, not only factor_.
    setDistanceNormalizationFactor(8.0f);
}

// The factor sets how fast colour difference removes a sample: with 8, a distance of 0.05 keeps
// 0.6 of the base weight, and 0.125 or more removes it. Both passes get the same value.
void IGBilateralFilter::setDistanceNormalizationFactor(float factor) {
    factor_ = factor;
    setFloat("distanceNormalizationFactor", factor);
    setSecondFloat("distanceNormalizationFactor", factor);
}

// intensity_ is bound to the same uniform name the generated shader declares, so a subclass's
// weight uniform and its setting always agree.
IGLookupFilter::IGLookupFilter(const std::string& weightUniform)
    : IGTwoInputFilter(IGLookupFragmentShader(weightUniform)), intensity_(*this, weightUniform, 1.0f) {
    // The table (input 1) is read between its cells and keeps its filtering.
    setTexelCentreInputs(0b01);
}

// Returns input 1's framebuffer only while stillInput_ is set for input 1, and null otherwise.
IGFramebufferPtr IGLookupFilter::table() const { return stillInput_[1] ? inputFramebuffers_[1] : nullptr; }

// Prefers the float already stored in uniforms_ under the weight's name. If nothing is stored
// there, or the stored variant holds another type, it falls back to the setting's own uniform
// value.
float IGLookupFilter::drawnWeight() const {
    const auto stored = uniforms_.find(intensity_.uniform());
    const float* weight = stored == uniforms_.end() ? nullptr : std::get_if<float>(&stored->second);
    return weight ? *weight : intensity_.uniformValue();
}

// All four must hold. If any fails, the frame must be drawn here, since a fused pass would not
// match this filter's own output.
bool IGLookupFilter::takesLookedUpFrames() const {
    // The fused pass stores bytes, as this filter's own draw would.
    return !overrideInputSize_ && !usingNextFrameForImageCapture_ && inputRotation_[0] == kIGNoRotation &&
           outputTextureOptions_.type == GL_UNSIGNED_BYTE;
}

void IGLookupFilter::renderToTexture(const GLfloat* vertices, const GLfloat* textureCoordinates) {
    // The frame already carries the looked-up colours, and drawing again would apply the table
    // twice, so the frame is counted and handed on as it came.
    if (frameLookedUp_) {
        ++framesTakenLookedUp_;
        passInputThrough();
        return;
    }
    IGFilter::renderToTexture(vertices, textureCoordinates);
}

// Starts at an even mix, with bits 0 and 1 marking both inputs.
IGAlphaBlendFilter::IGAlphaBlendFilter() : IGTwoInputFilter(kAlphaBlendFragment), mix_(*this, "mixturePercent", 0.5f) {
    setTexelCentreInputs(0b11);
}

// The fragment shader passed in must declare the IG_3X3_VARYINGS names to link with k3x3Vertex.
IGTextureSampling3x3Filter::IGTextureSampling3x3Filter(const std::string& fragmentShader)
    : IGFilter(k3x3Vertex, fragmentShader, 1) {}

void IGTextureSampling3x3Filter::setupFilterForSize(CGSize size) {
    // Spacing in texels over the frame size: spacing 1 on a 1280-wide frame gives 1/1280, and
    // spacing 2 samples two texels away.
    uniforms_["texelWidth"] = static_cast<float>(spacing_ / size.width);
    uniforms_["texelHeight"] = static_cast<float>(spacing_ / size.height);
}

IGCannyEdgeDetectionFilter::IGCannyEdgeDetectionFilter()
    : luminance_(std::make_shared<IGFilter>(kLuminanceFragment)),
      blur_(std::make_shared<IGGaussianBlurFilter>(2, true)),
      sobel_(std::make_shared<IGTextureSampling3x3Filter>(kDirectionalSobelFragment)),
      suppression_(std::make_shared<IGTextureSampling3x3Filter>(kNonMaximumSuppressionFragment)),
      weakInclusion_(std::make_shared<IGTextureSampling3x3Filter>(kWeakPixelInclusionFragment)) {
    // Registers the five passes with the group in chain order before they are wired.
    addFilter(luminance_);
    addFilter(blur_);
    addFilter(sobel_);
    addFilter(suppression_);
    addFilter(weakInclusion_);
    // Each pass feeds only the next: luminance, blur, Sobel, suppression, weak inclusion.
    luminance_->addTarget(blur_);
    blur_->addTarget(sobel_);
    sobel_->addTarget(suppression_);
    suppression_->addTarget(weakInclusion_);
    // Both thresholds belong to the suppression pass, the only one whose shader declares them.
    setUpperThreshold(0.4f);
    setLowerThreshold(0.1f);
    // Frames enter the group at the luminance pass, and the group's output is the weak-inclusion
    // pass.
    setInitialFilters({luminance_});
    setTerminalFilter(weakInclusion_);
}

// Writes straight into the suppression pass's uniform; the group keeps no copy of the threshold.
void IGCannyEdgeDetectionFilter::setUpperThreshold(float threshold) { suppression_->setFloat("upperThreshold", threshold); }
void IGCannyEdgeDetectionFilter::setLowerThreshold(float threshold) { suppression_->setFloat("lowerThreshold", threshold); }
