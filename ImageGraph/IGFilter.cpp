/*
 * Implements the filter node, which takes inputs through setInputFramebuffer, setInputSize and
 * newFrameReadyAtTime and keeps one lock on each framebuffer it holds. Once every input is present
 * for the round, the filter either hands its first input on as its output or draws a full-view
 * strip with its program into a framebuffer from the shared cache. It then gives that output to
 * its targets and drops its own lock on it. Programs come lazily from the context's shared cache
 * on the video processing queue, and uniforms live in a map that is applied at each draw. The
 * public setters for uniforms, background, log handler and completion block run synchronously on
 * that queue.
 */
#include "ImageGraph/IGFilter.h"

#include <algorithm>
#include <cmath>

#include "ImageGraph/IGContext.h"
#include "ImageGraph/IGFramebufferCache.h"
#include "Platform/Foundation/NSLog.h"

// Attribute names here must match kCoordinateNames, because buildProgram adds exactly those names
// before linking; the xy of each coordinate reaches the fragment stage as textureCoordinate.
const char* const kIGVertexShaderString = R"(
attribute vec4 position;
attribute vec4 inputTextureCoordinate;
varying vec2 textureCoordinate;
void main() {
    gl_Position = position;
    textureCoordinate = inputTextureCoordinate.xy;
}
)";

// Same as the single-input shader, plus a second coordinate for input 1, read as
// textureCoordinate2.
const char* const kIGTwoInputVertexShaderString = R"(
attribute vec4 position;
attribute vec4 inputTextureCoordinate;
attribute vec4 inputTextureCoordinate2;
varying vec2 textureCoordinate;
varying vec2 textureCoordinate2;
void main() {
    gl_Position = position;
    textureCoordinate = inputTextureCoordinate.xy;
    textureCoordinate2 = inputTextureCoordinate2.xy;
}
)";

// Adds a third coordinate for input 2; it pairs with kIGThreeInputVertexShaderString users such as
// IGThreeInputFilter.
const char* const kIGThreeInputVertexShaderString = R"(
attribute vec4 position;
attribute vec4 inputTextureCoordinate;
attribute vec4 inputTextureCoordinate2;
attribute vec4 inputTextureCoordinate3;
varying vec2 textureCoordinate;
varying vec2 textureCoordinate2;
varying vec2 textureCoordinate3;
void main() {
    gl_Position = position;
    textureCoordinate = inputTextureCoordinate.xy;
    textureCoordinate2 = inputTextureCoordinate2.xy;
    textureCoordinate3 = inputTextureCoordinate3.xy;
}
)";

// Samples the first input at the interpolated coordinate, unchanged.
const char* const kIGPassthroughFragmentShaderString = R"(
varying highp vec2 textureCoordinate;
uniform sampler2D inputImageTexture;
void main() {
    gl_FragColor = texture2D(inputImageTexture, textureCoordinate);
}
)";

namespace {

// Four vertices in triangle-strip order, two floats each, matching the glDrawArrays count of 4 in
// drawStrip; the flip table is the same strip with each x mirrored.
constexpr GLfloat kNoRotationCoordinates[] = {0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f};
constexpr GLfloat kFlipHorizontalCoordinates[] = {1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f};
constexpr GLfloat kFullViewVertices[] = {-1.0f, -1.0f, 1.0f, -1.0f, -1.0f, 1.0f, 1.0f, 1.0f};
// Indexed by input number; each holds kMaximumInputs names, so loops bounded by the clamped
// inputCount_ stay in range.
const char* const kSamplerNames[] = {"inputImageTexture", "inputImageTexture2", "inputImageTexture3"};
const char* const kCoordinateNames[] = {"inputTextureCoordinate", "inputTextureCoordinate2",
                                        "inputTextureCoordinate3"};

}  // namespace

// Only kIGFlipHorizontal is told apart; every other rotation mode gets the unrotated coordinates.
const GLfloat* IGTextureCoordinatesForRotation(IGRotationMode rotation) {
    return rotation == kIGFlipHorizontal ? kFlipHorizontalCoordinates : kNoRotationCoordinates;
}
const GLfloat* IGFullViewVertices() { return kFullViewVertices; }

IGFilter::IGFilter(const std::string& fragmentShader) : IGFilter(kIGVertexShaderString, fragmentShader, 1) {}

// The clamp keeps the per-input arrays in bounds: an inputCount of 0 becomes 1 and 5 becomes 3.
IGFilter::IGFilter(const std::string& vertexShader, const std::string& fragmentShader, int inputCount)
    : vertexShader_(vertexShader), fragmentShader_(fragmentShader), inputCount_(std::clamp(inputCount, 1, kMaximumInputs)) {
    frameTimes_.fill(kCMTimeInvalid);
    inputRotation_.fill(kIGNoRotation);
}

// Runs once per filter: after a failed link program_ is still set, so later calls do not retry.
void IGFilter::preparePrograms() {
    if (!program_) program_ = buildProgram(vertexShader_, fragmentShader_, inputCount_);
}

// Callable from any thread because the work is moved onto the queue; it compiles now if no frame
// has drawn yet.
bool IGFilter::linkFailed() {
    runSynchronouslyOnVideoProcessingQueue([&] { preparePrograms(); });
    return linkFailed_;
}

// Drops the locks on inputs still held, including still pictures kept across rounds, on the queue
// where GL objects are released.
IGFilter::~IGFilter() {
    runSynchronouslyOnVideoProcessingQueue([&] {
        for (auto& framebuffer : inputFramebuffers_) {
            if (framebuffer) framebuffer->unlock();
            framebuffer.reset();
        }
    });
}

std::shared_ptr<IGProgram> IGFilter::buildProgram(const std::string& vertexShader, const std::string& fragmentShader,
                                                  int inputCount) {
    std::shared_ptr<IGProgram> program;
    // Programs are shared by shader pair, so attributes are added and link runs only for the first
    // filter to reach a program; later filters with the same texts inherit its link result.
    runSynchronouslyOnVideoProcessingQueue([&] {
        auto& context = IGContext::sharedImageProcessingContext();
        context.useAsCurrentContext();
        program = context.programForShaders(vertexShader, fragmentShader);
        if (!program->linkTried()) {
            program->addAttribute("position");
            for (int i = 0; i < inputCount; ++i) program->addAttribute(kCoordinateNames[i]);
            program->link();
        }
    });
    // Checked after the synchronous block has finished, so the link outcome is known here.
    if (!program->initialized()) {
        linkFailed_ = true;
        // Reported at the first frame, when the caller has had the chance to set a log handler.
    }
    return program;
}

// reported_ latches on the first call, so a filter reports at most one line in its lifetime,
// whatever the text.
void IGFilter::reportOnce(const std::string& line) {
    if (reported_) return;
    reported_ = true;
    if (logHandler_) {
        logHandler_(line);
    } else {
        NSLog("%s", line.c_str());
    }
}

// The handler is moved inside a block that captures by reference; the synchronous run keeps the
// parameter alive until the move is done.
void IGFilter::setLogHandler(IGLogHandler handler) {
    runSynchronouslyOnVideoProcessingQueue([&] { logHandler_ = std::move(handler); });
}

void IGFilter::setFrameProcessingCompletionBlock(std::function<void(IGFilter&, CMTime)> block) {
    runSynchronouslyOnVideoProcessingQueue([&] { frameCompletion_ = std::move(block); });
}

// Gives 0×0 until the first input's size is set, unless a forced size is in effect.
CGSize IGFilter::sizeOfFBO() const {
    if (overrideInputSize_) return forcedMaximumSize_;
    return inputTextureSize_[0];
}

// Returns the first input whose linked bit is clear. When all are taken it returns 0: on a
// two-input filter with bits 0 and 1 set, a further link shares input 0.
int IGFilter::nextAvailableTextureIndex() const {
    for (int i = 0; i < inputCount_; ++i) {
        if (!(linkedInputs_ & (1u << i))) return i;
    }
    return 0;
}

void IGFilter::inputLinked(int textureIndex) {
    if (textureIndex >= 0 && textureIndex < kMaximumInputs) linkedInputs_ |= 1u << textureIndex;
}

// The held framebuffer is not released here. Once its still flag is cleared, the next
// releaseRoundInputs unlocks it.
void IGFilter::inputUnlinked(int textureIndex) {
    if (textureIndex < 0 || textureIndex >= kMaximumInputs) return;
    linkedInputs_ &= ~(1u << textureIndex);
    // A picture unlinked from this input no longer stands in for its frames.
    stillInput_[static_cast<size_t>(textureIndex)] = false;
}

// A null framebuffer is ignored, so a slot cannot be cleared here. Setting the same framebuffer
// again is a no-op, so each held framebuffer carries exactly one lock from this filter.
void IGFilter::setInputFramebuffer(const IGFramebufferPtr& framebuffer, int textureIndex) {
    if (textureIndex < 0 || textureIndex >= inputCount_ || !framebuffer) return;
    auto& slot = inputFramebuffers_[static_cast<size_t>(textureIndex)];
    if (slot == framebuffer) return;
    framebuffer->lock();
    if (slot) slot->unlock();
    slot = framebuffer;
}

// Only input 0 drives the render size. Setting 640×480 twice calls setupFilterForSize once. A 0×0
// is recorded but gets no setup, so a later real size still triggers setupFilterForSize.
void IGFilter::setInputSize(CGSize size, int textureIndex) {
    if (textureIndex < 0 || textureIndex >= inputCount_) return;
    if (textureIndex == 0) {
        inputTextureSize_[0] = size;
        const CGSize render = sizeOfFBO();
        if (!(render == lastRenderSize_)) {
            lastRenderSize_ = render;
            if (render.width > 0 && render.height > 0) setupFilterForSize(render);
        }
    } else {
        inputTextureSize_[static_cast<size_t>(textureIndex)] = size;
    }
}

void IGFilter::setInputRotation(IGRotationMode rotation, int textureIndex) {
    if (textureIndex >= 0 && textureIndex < inputCount_) inputRotation_[static_cast<size_t>(textureIndex)] = rotation;
}

// Example: on a two-input filter, input 1 got a picture earlier and kept it. A frame at time t on
// input 0 then finds input 1 still with a framebuffer, so the filter renders, and passOn becomes
// t.
void IGFilter::newFrameReadyAtTime(CMTime frameTime, int textureIndex) {
    if (textureIndex < 0 || textureIndex >= inputCount_) return;
    const auto i = static_cast<size_t>(textureIndex);
    received_[i] = true;
    frameTimes_[i] = frameTime;
    // An input stays flagged still until inputUnlinked clears the flag.
    if (CMTIME_IS_INDEFINITE(frameTime)) stillInput_[i] = true;
    // Every input needs a frame this round, or a still picture that stays.
    for (size_t k = 0; k < static_cast<size_t>(inputCount_); ++k) {
        // Returning early leaves received_ set, so arrivals on different inputs add up over
        // several calls.
        if (!received_[k] && !(stillInput_[k] && inputFramebuffers_[k])) return;
    }
    // A round made only of still pictures renders once (a picture through a filter); a moving
    // input that has not arrived yet is waited for.
    CMTime passOn = kCMTimeIndefinite;
    for (size_t k = 0; k < static_cast<size_t>(inputCount_); ++k) {
        if (received_[k] && !CMTIME_IS_INDEFINITE(frameTimes_[k])) {
            passOn = frameTimes_[k];
            break;
        }
    }
    if (inputCount_ > 1 && CMTIME_IS_INDEFINITE(passOn)) {
        // Only pictures arrived; a filter whose other input moves waits for it.
        bool allStill = true;
        for (size_t k = 0; k < static_cast<size_t>(inputCount_); ++k) allStill = allStill && stillInput_[k];
        if (!allStill) {
            // Drops this round's arrivals without drawing.
            received_.fill(false);
            return;
        }
    }
    // Round state is emptied before drawing, so the next round starts from nothing.
    received_.fill(false);
    if (mayPassInputThrough() && passesFramesUnchanged()) {
        passInputThrough();
    } else {
        renderToTexture(IGFullViewVertices(), IGTextureCoordinatesForRotation(inputRotation_[0]));
    }
    // A round of pictures only passes an indefinite time on, so an IGFilter target flags its own
    // input as still too.
    informTargetsAboutNewFrameAtTime(passOn);
}

bool IGFilter::mayPassInputThrough() const { return inputFramebuffers_[0] && passThroughAllowed(); }

// Lists the cases where the output may be the input framebuffer itself: one input, moving, not
// force-sized, no capture pending, unrotated.
bool IGFilter::passThroughAllowed() const {
    return inputCount_ == 1 && !stillInput_[0] && !overrideInputSize_ && !usingNextFrameForImageCapture_ &&
           inputRotation_[0] == kIGNoRotation;
}

// Also requires no completion block, so nothing but the targets observes the frame.
bool IGFilter::handsNextFrameOnUnchanged() const {
    return passThroughAllowed() && !frameCompletion_ && passesFramesUnchanged();
}

// The extra lock is the filter's output hold, which informTargetsAboutNewFrameAtTime ends. The
// input hold is then released, except when the input is a still picture. This path also serves
// link failures.
void IGFilter::passInputThrough() {
    outputFramebuffer_ = inputFramebuffers_[0];
    if (outputFramebuffer_) outputFramebuffer_->lock();
    releaseRoundInputs();
}

// Still inputs keep their lock and framebuffer across rounds; every other input is unlocked and
// emptied.
void IGFilter::releaseRoundInputs() {
    for (size_t k = 0; k < static_cast<size_t>(inputCount_); ++k) {
        if (stillInput_[k]) continue;
        if (inputFramebuffers_[k]) inputFramebuffers_[k]->unlock();
        inputFramebuffers_[k].reset();
    }
}

void IGFilter::bindInputTextures(const IGProgram& program, int count) {
    for (int k = 0; k < count; ++k) {
        const auto& framebuffer = inputFramebuffers_[static_cast<size_t>(k)];
        // Units start at GL_TEXTURE2. A missing framebuffer binds texture 0.
        glActiveTexture(static_cast<GLenum>(GL_TEXTURE2 + k));
        glBindTexture(GL_TEXTURE_2D, framebuffer ? framebuffer->texture() : 0);
        if (framebuffer) {
            // Nearest sampling applies only when the input maps one texel to one pixel: it reads
            // at centres, is unrotated, and has exactly the render size.
            framebuffer->useNearestSampling(readsAtTexelCentres(k) && inputRotation_[static_cast<size_t>(k)] == kIGNoRotation &&
                                            framebuffer->size() == sizeOfFBO());
        }
        glUniform1i(program.uniformIndex(kSamplerNames[k]), 2 + k);
    }
}

void IGFilter::drawStrip(const IGProgram& program, const GLfloat* vertices, const GLfloat* textureCoordinates,
                         int inputs) {
    const GLuint position = program.attributeIndex("position");
    glEnableVertexAttribArray(position);
    glVertexAttribPointer(position, 2, GL_FLOAT, GL_FALSE, 0, vertices);
    for (int k = 0; k < inputs; ++k) {
        // The first input as the caller turns it; the others each by their own rotation.
        const GLfloat* coordinates =
            k == 0 ? textureCoordinates : IGTextureCoordinatesForRotation(inputRotation_[static_cast<size_t>(k)]);
        const GLuint coordinate = program.attributeIndex(kCoordinateNames[k]);
        glEnableVertexAttribArray(coordinate);
        glVertexAttribPointer(coordinate, 2, GL_FLOAT, GL_FALSE, 0, coordinates);
    }
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

// Order: make the context current, compile, then fall back to passing through when the link
// failed, with all three logs in the one report.
void IGFilter::renderToTexture(const GLfloat* vertices, const GLfloat* textureCoordinates) {
    auto& context = IGContext::sharedImageProcessingContext();
    context.useAsCurrentContext();
    preparePrograms();
    if (linkFailed_) {
        reportOnce("Filter program link failed, frames pass through: " + program_->programLog() +
                   " / fragment: " + program_->fragmentShaderLog() + " / vertex: " + program_->vertexShaderLog());
        passInputThrough();
        return;
    }
    outputFramebuffer_ = context.framebufferCache().fetchFramebuffer(sizeOfFBO(), outputTextureOptions_, false);
    if (!outputFramebuffer_ || !inputFramebuffers_[0]) {
        // Nothing to draw into (a zero size) or from: the round ends without output.
        if (outputFramebuffer_) outputFramebuffer_->unlock();
        outputFramebuffer_.reset();
        releaseRoundInputs();
        return;
    }
    // Subclasses may swap in a fused program through drawingProgram and bind extra textures after
    // the inputs.
    const IGProgram& program = drawingProgram();
    beginDrawing(program, uniforms_);
    bindInputTextures(program, inputCount_);
    bindExtraTextures(program);
    drawStrip(program, vertices, textureCoordinates, inputCount_);
    // Runs after the draw so that input locks outlive the draw call.
    releaseRoundInputs();
}

void IGFilter::beginDrawing(const IGProgram& program, const std::map<std::string, UniformValue>& uniforms) {
    program.use();
    outputFramebuffer_->activateFramebuffer();
    // The extra lock keeps the captured output alive after the targets unlock it. Any earlier
    // capture is released, and clearing the flag limits each request to one frame.
    if (usingNextFrameForImageCapture_) {
        outputFramebuffer_->lock();
        if (capturedFramebuffer_) capturedFramebuffer_->unlock();
        capturedFramebuffer_ = outputFramebuffer_;
        usingNextFrameForImageCapture_ = false;
    }
    glClearColor(background_[0], background_[1], background_[2], background_[3]);
    // The clear runs before the uniforms are applied, on the framebuffer just activated.
    glClear(GL_COLOR_BUFFER_BIT);
    applyUniforms(program, uniforms);
}

void IGFilter::informTargetsAboutNewFrameAtTime(CMTime frameTime) {
    // The completion block runs before any target sees the frame, while outputFramebuffer_ is
    // still set.
    if (frameCompletion_) frameCompletion_(*this, frameTime);
    // Local copies keep the loops steady even though outputFramebuffer_ is reset and callbacks may
    // change targets.
    const auto framebuffer = outputFramebuffer_;
    const auto targets = this->targets();
    const auto ignored = targetToIgnoreForUpdates_.lock();
    if (framebuffer) {
        const CGSize size = framebuffer->size();
        // First pass: every enabled target gets the framebuffer, and all but the ignored one also
        // get the size. The ignored target never hears of the frame.
        for (const auto& [target, index] : targets) {
            if (!target->enabled()) continue;
            if (target != ignored) target->setInputSize(size, index);
            target->setInputFramebuffer(framebuffer, index);
        }
    }
    // The filter's own hold ends; the targets hold what they read.
    if (framebuffer) framebuffer->unlock();
    outputFramebuffer_.reset();
    // An empty round (no output) tells no target.
    if (!framebuffer) return;
    // Frames are announced only after every target holds its framebuffer, so a target fed twice by
    // this filter sees both inputs.
    for (const auto& [target, index] : targets) {
        if (target->enabled() && target != ignored) target->newFrameReadyAtTime(frameTime, index);
    }
}

// A later value for the same name replaces the earlier one, whatever its type.
void IGFilter::storeUniform(const std::string& uniform, UniformValue value) {
    runSynchronouslyOnVideoProcessingQueue([&] { uniforms_[uniform] = std::move(value); });
}

void IGFilter::setFloat(const std::string& uniform, float value) { storeUniform(uniform, value); }
void IGFilter::setFloatVec2(const std::string& uniform, float x, float y) {
    storeUniform(uniform, std::array<float, 2>{x, y});
}
void IGFilter::setMatrix3f(const std::string& uniform, const std::array<float, 9>& m) { storeUniform(uniform, m); }
void IGFilter::setMatrix4f(const std::string& uniform, const std::array<float, 16>& m) { storeUniform(uniform, m); }
void IGFilter::setInteger(const std::string& uniform, int value) { storeUniform(uniform, value); }

void IGFilter::setBackgroundColor(float red, float green, float blue, float alpha) {
    runSynchronouslyOnVideoProcessingQueue([&] { background_ = {red, green, blue, alpha}; });
}

void IGFilter::applyUniforms(const IGProgram& program, const std::map<std::string, UniformValue>& uniforms) const {
    for (const auto& [name, value] : uniforms) {
        const GLint location = program.uniformIndex(name);
        // Names the program lacks are skipped, so one map may hold uniforms a given program never
        // declares.
        if (location < 0) continue;
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, float>) {
                    glUniform1f(location, v);
                } else if constexpr (std::is_same_v<T, int>) {
                    glUniform1i(location, v);
                } else if constexpr (std::is_same_v<T, std::array<float, 2>>) {
                    glUniform2f(location, v[0], v[1]);
                } else if constexpr (std::is_same_v<T, std::array<float, 9>>) {
                    glUniformMatrix3fv(location, 1, GL_FALSE, v.data());
                } else {
                    // The only type left in the variant is the 4×4 matrix. Matrices are passed
                    // column-major with no transpose.
                    glUniformMatrix4fv(location, 1, GL_FALSE, v.data());
                }
            },
            value);
    }
}
