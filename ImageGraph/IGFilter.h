#pragma once
// A filter: one fragment program over one to three input framebuffers into one output.
//
// A multi-input filter renders once every input has a frame for this round. An input fed by a
// still picture (frames at an indefinite time) keeps its framebuffer and counts as present on
// every later round, so a picture processed once stays attached. Uniform values are stored and
// applied each time the filter draws, so filters that share a cached program do not disturb each
// other. Programs are compiled at the first draw (a graph that never draws makes no GL). A
// program that does not link is reported once and the filter then passes its first input through
// unchanged. A filter whose setting leaves frames unchanged (an adjustment at its
// neutral value) hands its input on without drawing.

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "ImageGraph/IGOutput.h"
#include "ImageGraph/IGProgram.h"

extern const char* const kIGVertexShaderString;
extern const char* const kIGTwoInputVertexShaderString;
extern const char* const kIGThreeInputVertexShaderString;
extern const char* const kIGPassthroughFragmentShaderString;

// Texture coordinates of the full-view strip for a rotation (first row of a texture at y = 0).
const GLfloat* IGTextureCoordinatesForRotation(IGRotationMode rotation);
// The full-view triangle strip.
const GLfloat* IGFullViewVertices();

using IGLogHandler = std::function<void(const std::string&)>;

class IGFilter : public IGNode {
public:
    static constexpr int kMaximumInputs = 3;

    explicit IGFilter(const std::string& fragmentShader);
    IGFilter(const std::string& vertexShader, const std::string& fragmentShader, int inputCount = 1);
    ~IGFilter() override;

    // IGInput
    void newFrameReadyAtTime(CMTime frameTime, int textureIndex) override;
    void setInputFramebuffer(const IGFramebufferPtr& framebuffer, int textureIndex) override;
    int nextAvailableTextureIndex() const override;
    void setInputSize(CGSize size, int textureIndex) override;
    void setInputRotation(IGRotationMode rotation, int textureIndex) override;
    CGSize maximumOutputSize() const override { return CGSize{}; }
    bool enabled() const override { return enabled_; }
    void setEnabled(bool enabled) { enabled_ = enabled; }
    void inputLinked(int textureIndex) override;
    void inputUnlinked(int textureIndex) override;

    int inputCount() const { return inputCount_; }
    // The size the next frame renders at (the first input's, unless forced).
    CGSize sizeOfFBO() const;
    CGSize outputFrameSize() const { return inputTextureSize_[0]; }

    // Stored uniform values (any thread; applied on the queue at each draw).
    void setFloat(const std::string& uniform, float value);
    void setFloatVec2(const std::string& uniform, float x, float y);
    void setMatrix3f(const std::string& uniform, const std::array<float, 9>& columnMajor);
    void setMatrix4f(const std::string& uniform, const std::array<float, 16>& columnMajor);
    void setInteger(const std::string& uniform, int value);
    void setBackgroundColor(float red, float green, float blue, float alpha);

    // Where link failures are reported (NSLog when none).
    void setLogHandler(IGLogHandler handler);
    // True when the program did not link (compiling it now if no frame has yet); the filter then
    // passes frames through.
    bool linkFailed();

    // A per-frame callback run on the queue after the filter has rendered a frame.
    void setFrameProcessingCompletionBlock(std::function<void(IGFilter&, CMTime)> block);

    // Frame steps, overridable by filter kinds.
    virtual void renderToTexture(const GLfloat* vertices, const GLfloat* textureCoordinates);
    virtual void informTargetsAboutNewFrameAtTime(CMTime frameTime);
    // Called when the render size changes (texel offsets and the like).
    virtual void setupFilterForSize(CGSize) {}
    // True when the filter, as set now, gives out its single input unchanged.
    virtual bool passesFramesUnchanged() const { return false; }
    // True when the next frame will be handed on as it came, without a draw, and nothing but the
    // targets sees it here (no capture asked, no completion block).
    bool handsNextFrameOnUnchanged() const;
    // True when the program reads input i only at texel centres (one texel per output pixel, or
    // whole-texel steps from it); such an input of the output's size is sampled nearest.
    virtual bool readsAtTexelCentres(int textureIndex) const { return (texelCentreInputs_ >> textureIndex) & 1u; }

protected:
    using UniformValue = std::variant<float, std::array<float, 2>, std::array<float, 9>, std::array<float, 16>, int>;

    // Compiles the programs not made yet (on the queue); linkFailed_ tells how it went.
    virtual void preparePrograms();
    // Builds (or takes from the cache) and links a program, reporting a failure once.
    std::shared_ptr<IGProgram> buildProgram(const std::string& vertexShader, const std::string& fragmentShader,
                                            int inputCount);
    void applyUniforms(const IGProgram& program, const std::map<std::string, UniformValue>& uniforms) const;
    void reportOnce(const std::string& line);
    // Unlocks and forgets the inputs of this round that are not still pictures.
    void releaseRoundInputs();
    // The first input becomes the output as it is.
    void passInputThrough();
    // An unchanged input may be handed on: one input, unrotated, at its own size, no capture asked.
    bool mayPassInputThrough() const;
    bool passThroughAllowed() const;  // the same, before the input's framebuffer is there
    // The program a draw of renderToTexture uses, and textures it binds beyond the inputs: the
    // filter's own program and none, unless a kind draws a fused program.
    virtual const IGProgram& drawingProgram() const { return *program_; }
    virtual void bindExtraTextures(const IGProgram&) {}
    // Binds input i's texture to unit 2 + i and points the program's sampler at it.
    void bindInputTextures(const IGProgram& program, int count);
    void drawStrip(const IGProgram& program, const GLfloat* vertices, const GLfloat* textureCoordinates, int inputs);
    void storeUniform(const std::string& uniform, UniformValue value);
    // Inputs (bit i for input i) that the program reads only at texel centres.
    void setTexelCentreInputs(unsigned mask) { texelCentreInputs_ = mask; }
    // Makes the program current and the output framebuffer the target (kept for a capture when
    // one was asked for), cleared to the background colour, with the stored uniforms applied.
    void beginDrawing(const IGProgram& program, const std::map<std::string, UniformValue>& uniforms);

    std::shared_ptr<IGProgram> program_;  // queue only; made by preparePrograms
    std::string vertexShader_;
    std::string fragmentShader_;
    std::map<std::string, UniformValue> uniforms_;  // queue only
    int inputCount_ = 1;
    std::array<IGFramebufferPtr, kMaximumInputs> inputFramebuffers_{};
    std::array<CGSize, kMaximumInputs> inputTextureSize_{};
    std::array<bool, kMaximumInputs> received_{};
    std::array<bool, kMaximumInputs> stillInput_{};
    std::array<CMTime, kMaximumInputs> frameTimes_{};
    std::array<IGRotationMode, kMaximumInputs> inputRotation_{};
    unsigned linkedInputs_ = 0;
    unsigned texelCentreInputs_ = 0;
    bool enabled_ = true;
    bool linkFailed_ = false;
    bool reported_ = false;
    std::array<float, 4> background_{0, 0, 0, 0};
    CGSize lastRenderSize_{};
    IGLogHandler logHandler_;
    std::function<void(IGFilter&, CMTime)> frameCompletion_;
    std::array<GLfloat, 8> vertices_{};
};
using IGFilterPtr = std::shared_ptr<IGFilter>;

// One float setting of a filter and the uniform it drives; readable from any thread.
class IGFloatSetting {
public:
    IGFloatSetting(IGFilter& filter, std::string uniform, float initial) : filter_(filter), uniform_(std::move(uniform)) {
        set(initial);
    }
    // Keeps the setting; the shader sees `uniformValue` (the setting itself when not given).
    void set(float value) { set(value, value); }
    void set(float value, float uniformValue) {
        value_.store(value);
        uniformValue_.store(uniformValue);
        filter_.setFloat(uniform_, uniformValue);
    }
    float get() const { return value_.load(); }
    float uniformValue() const { return uniformValue_.load(); }
    const std::string& uniform() const { return uniform_; }

private:
    IGFilter& filter_;
    std::string uniform_;
    std::atomic<float> value_{0};
    std::atomic<float> uniformValue_{0};
};

// Two and three inputs, sampled at textureCoordinate2 / 3 as "inputImageTexture2" / "3".
class IGTwoInputFilter : public IGFilter {
public:
    explicit IGTwoInputFilter(const std::string& fragmentShader)
        : IGFilter(kIGTwoInputVertexShaderString, fragmentShader, 2) {}
    IGTwoInputFilter(const std::string& vertexShader, const std::string& fragmentShader)
        : IGFilter(vertexShader, fragmentShader, 2) {}
};

class IGThreeInputFilter : public IGFilter {
public:
    explicit IGThreeInputFilter(const std::string& fragmentShader)
        : IGFilter(kIGThreeInputVertexShaderString, fragmentShader, 3) {}
};
