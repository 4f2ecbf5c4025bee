/*
 * Implements both shading interfaces over one set of lazily built GL programs. Frame draws go
 * through drawFrame, which fills or reuses the quad in a vertex buffer, builds the program on
 * demand, points the attributes again and draws a fan. Coordinate draws go through
 * drawCoordinates, which uses client arrays and draws a strip. setupProgram sets sampler uniform i
 * to texture unit i, and bindTextures matches this by binding texture i to GL_TEXTURE0 + i. The
 * share group noted when objects are made decides whether the destructor may delete them.
 */
#include "Video/TRVVideoBasic/Base/OpenGL/TRVDefaultShader.h"

#include "Platform/Foundation/NSLog.h"
#include "Platform/OpenGLES/EAGLContext.h"
#include "Video/TRVVideoBasic/Base/OpenGL/TRVShader.h"
#include "Video/TRVVideoBasic/Common/TRVVertexData.h"

namespace {
// Names are listed in texture-unit order: an entry's index is the unit setupProgram assigns and
// bindTextures fills.
constexpr const char* kI420Samplers[] = {"s_textureY", "s_textureU", "s_textureV"};
constexpr const char* kNV12Samplers[] = {"s_textureY", "s_textureUV"};
constexpr const char* kRGBSamplers[] = {"inputImageTexture"};
}  // namespace

TRVDefaultShader::~TRVDefaultShader() {
    // GL objects can only be freed with a context of their share group current; names of
    // another group would name someone else's objects.
    auto current = EAGLContext::currentContext();
    // If the noted share group is already gone, lock gives null and nothing is deleted.
    auto group = group_.lock();
    if (!current || !group || current->sharegroup() != group) return;
    // Programs still 0, never built or failed, are skipped.
    for (Program* p : {&i420_, &nv12_, &rgb_})
        if (p->program) glDeleteProgram(p->program);
    if (vertexBuffer_) glDeleteBuffers(1, &vertexBuffer_);
    if (vertexArray_) glDeleteVertexArrays(1, &vertexArray_);
}

void TRVDefaultShader::noteShareGroup() {
    if (auto current = EAGLContext::currentContext()) group_ = current->sharegroup();
}

bool TRVDefaultShader::setupProgram(Program* program, const char* fragmentSource, const char* const* samplers,
                                    int samplerCount, const char* uniformFailure) {
    program->program = TRVCreateProgramFromFragmentSource(fragmentSource);
    if (!program->program) return false;
    // Noted only once a program exists, since the program belongs to the context current now.
    noteShareGroup();
    program->position = glGetAttribLocation(program->program, "position");
    program->texcoord = glGetAttribLocation(program->program, "texcoord");
    // Sized for the longest sampler list, the three I420 planes.
    GLint locations[3] = {-1, -1, -1};
    bool found = true;
    for (int i = 0; i < samplerCount; ++i) {
        locations[i] = glGetUniformLocation(program->program, samplers[i]);
        found = found && locations[i] >= 0;
    }
    // One missing sampler discards the whole program, leaving it 0 so that the next draw builds it
    // again from scratch.
    if (!found) {
        NSLog("%s", uniformFailure);
        glDeleteProgram(program->program);
        program->program = 0;
        return false;
    }
    // glUniform1i acts on the program in use, so the program must be current before the sampler
    // units are set.
    glUseProgram(program->program);
    for (int i = 0; i < samplerCount; ++i) glUniform1i(locations[i], i);
    return true;
}

bool TRVDefaultShader::createAndSetupI420Program() {
    return setupProgram(&i420_, kI420FragmentShaderSource, kI420Samplers, 3,
                        "Failed to get uniform variable locations in I420 shader");
}

bool TRVDefaultShader::createAndSetupNV12Program() {
    return setupProgram(&nv12_, kNV12FragmentShaderSource, kNV12Samplers, 2,
                        "Failed to get uniform variable locations in NV12 shader");
}

bool TRVDefaultShader::createAndSetupRGBProgram() {
    return setupProgram(&rgb_, kRGBAFragmentShaderSource, kRGBSamplers, 1,
                        "Failed to get uniform variable locations in RGB shader");
}

bool TRVDefaultShader::prepareVertexBufferWithVideoFrame(const TRVVideoRenderFrame& frame, CGRect viewBounds) {
    // Made once; later calls only bind it again.
    if (!vertexBuffer_) {
        if (!TRVCreateVertexBuffer(&vertexBuffer_, &vertexArray_)) {
            NSLog("Failed to setup vertex buffer");
            return false;
        }
        // Noted here too, because drawFrame prepares the buffer before any program is built.
        noteShareGroup();
    }
    glBindBuffer(GL_ARRAY_BUFFER, vertexBuffer_);
    // The quad is reused only when all six keys match the last one written; for example, a
    // rotation change alone forces a rewrite and raises vertexWrites_.
    if (hasQuad_ && frame.flipMode() == oldFlipMode_ && frame.rotation() == oldRotation_ &&
        frame.fillMode() == oldFillMode_ && frame.width() == oldFrameWidth_ && frame.height() == oldFrameHeight_ &&
        TRVViewBoundsIsEqual(viewBounds, oldViewBounds_))
        return true;
    // TRVSetVertexData takes no buffer argument; it runs with vertexBuffer_ bound by the line
    // above.
    TRVSetVertexData(frame, viewBounds);
    ++vertexWrites_;
    hasQuad_ = true;
    oldFlipMode_ = frame.flipMode();
    oldRotation_ = frame.rotation();
    oldFillMode_ = frame.fillMode();
    oldFrameWidth_ = frame.width();
    oldFrameHeight_ = frame.height();
    oldViewBounds_ = viewBounds;
    return true;
}

void TRVDefaultShader::bindTextures(const GLuint* textures, int count) {
    for (int i = 0; i < count; ++i) {
        // Unit i matches the sampler uniform that setupProgram set to i.
        glActiveTexture(static_cast<GLenum>(GL_TEXTURE0 + i));
        glBindTexture(GL_TEXTURE_2D, textures[i]);
    }
}

void TRVDefaultShader::drawFrame(const TRVVideoRenderFrame& frame, CGRect viewBounds, Program* program,
                                 bool (TRVDefaultShader::*make)(), const char* makeFailure, const GLuint* textures,
                                 int count) {
    // The quad is prepared before the program, so a vertex-buffer failure returns without trying
    // to build one.
    if (!prepareVertexBufferWithVideoFrame(frame, viewBounds)) return;
    // The program is built only while it is 0; a failure logs, skips this frame and leaves the
    // next draw to try again.
    if (!program->program && !(this->*make)()) {
        NSLog("%s", makeFailure);
        return;
    }
    glUseProgram(program->program);
    // The buffer holds x, y, u, v per vertex; other users of the context may have moved the
    // attribute pointers, so point them again.
    glBindBuffer(GL_ARRAY_BUFFER, vertexBuffer_);
    const auto position = static_cast<GLuint>(program->position);
    const auto texcoord = static_cast<GLuint>(program->texcoord);
    // The stride is 16 bytes per vertex: position at offset 0 and texture coordinate at offset 8.
    glVertexAttribPointer(position, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(GLfloat), nullptr);
    glEnableVertexAttribArray(position);
    glVertexAttribPointer(texcoord, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(GLfloat),
                          reinterpret_cast<const void*>(2 * sizeof(GLfloat)));
    glEnableVertexAttribArray(texcoord);
    bindTextures(textures, count);
    glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
}

void TRVDefaultShader::drawCoordinates(const float* vertexCoordinates, const float* textureCoordinates,
                                       Program* program, bool (TRVDefaultShader::*make)(), const char* makeFailure,
                                       const GLuint* textures, int count) {
    if (!program->program && !(this->*make)()) {
        NSLog("%s", makeFailure);
        return;
    }
    glUseProgram(program->program);
    // Client memory: no array buffer may be bound while the pointers are set.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    const auto position = static_cast<GLuint>(program->position);
    const auto texcoord = static_cast<GLuint>(program->texcoord);
    // Stride 0 means tightly packed: each array holds four x, y pairs.
    glVertexAttribPointer(position, 2, GL_FLOAT, GL_FALSE, 0, vertexCoordinates);
    glEnableVertexAttribArray(position);
    glVertexAttribPointer(texcoord, 2, GL_FLOAT, GL_FALSE, 0, textureCoordinates);
    glEnableVertexAttribArray(texcoord);
    bindTextures(textures, count);
    // A strip, unlike the frame path's fan, so the client arrays must follow strip vertex order.
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

void TRVDefaultShader::applyShadingForVideoFrame(const TRVVideoRenderFrame& frame, CGRect viewBounds, GLuint yPlane,
                                                 GLuint uPlane, GLuint vPlane) {
    const GLuint textures[] = {yPlane, uPlane, vPlane};
    // Y, U and V go to units 0, 1 and 2.
    drawFrame(frame, viewBounds, &i420_, &TRVDefaultShader::createAndSetupI420Program, "Failed to setup I420 program",
              textures, 3);
}

void TRVDefaultShader::applyShadingForVideoFrame(const TRVVideoRenderFrame& frame, CGRect viewBounds, GLuint yPlane,
                                                 GLuint uvPlane) {
    const GLuint textures[] = {yPlane, uvPlane};
    // Y goes to unit 0 and the interleaved UV plane to unit 1.
    drawFrame(frame, viewBounds, &nv12_, &TRVDefaultShader::createAndSetupNV12Program, "Failed to setup NV12 shader",
              textures, 2);
}

void TRVDefaultShader::applyShadingRGBForVideoFrame(const TRVVideoRenderFrame& frame, CGRect viewBounds,
                                                    GLuint inputImageTexture) {
    const GLuint textures[] = {inputImageTexture};
    drawFrame(frame, viewBounds, &rgb_, &TRVDefaultShader::createAndSetupRGBProgram, "Failed to setup RGB shader",
              textures, 1);
}

void TRVDefaultShader::applyShadingI420ForVertexCoordinates(const float* vertexCoordinates,
                                                            const float* textureCoordinates, GLuint yTexture,
                                                            GLuint uTexture, GLuint vTexture) {
    const GLuint textures[] = {yTexture, uTexture, vTexture};
    // The same program as the frame-based I420 draw, so whichever path builds it first serves
    // both.
    drawCoordinates(vertexCoordinates, textureCoordinates, &i420_, &TRVDefaultShader::createAndSetupI420Program,
                    "Failed to setup I420 program", textures, 3);
}

void TRVDefaultShader::applyShadingNV12ForVertexCoordinates(const float* vertexCoordinates,
                                                            const float* textureCoordinates, GLuint yTexture,
                                                            GLuint uvTexture) {
    const GLuint textures[] = {yTexture, uvTexture};
    drawCoordinates(vertexCoordinates, textureCoordinates, &nv12_, &TRVDefaultShader::createAndSetupNV12Program,
                    "Failed to setup NV12 shader", textures, 2);
}

void TRVDefaultShader::applyShadingRGBForVertexCoordinates(const float* vertexCoordinates,
                                                           const float* textureCoordinates, GLuint yTexture) {
    const GLuint textures[] = {yTexture};
    // The parameter named yTexture is the single RGB texture, bound to unit 0.
    drawCoordinates(vertexCoordinates, textureCoordinates, &rgb_, &TRVDefaultShader::createAndSetupRGBProgram,
                    "Failed to setup RGB shader", textures, 1);
}
