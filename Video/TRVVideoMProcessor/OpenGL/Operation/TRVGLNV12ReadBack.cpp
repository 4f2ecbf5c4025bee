/*
 * Converts an RGB texture into bi-planar 4:2:0 with two shader passes into one packed RGBA target,
 * then reads both planes straight into a locked pixel buffer. prepare builds the two programs and
 * a nearest sampler once and remakes the target only when the size changes; draw runs one pass
 * over a band of target rows; readBack checks the buffer, draws the luma band and then the chroma
 * band, and reads each band into its plane. Programs that fail to build are tried again on the
 * next call.
 */
#include "Video/TRVVideoMProcessor/OpenGL/Operation/TRVGLNV12ReadBack.h"

#include "Platform/Foundation/NSLog.h"
#include "Video/TRVVideoBasic/Base/OpenGL/TRVShader.h"

namespace {

// Packed texels of a row of `width` pixels.
int32_t packedWidth(int32_t width) { return (width + 3) / 4; }

const char* const kVertexShaderSource = R"(
attribute vec2 position;
void main() {
    gl_Position = vec4(position, 0.0, 1.0);
}
)";

// Window row y + 0.5 of a pass is picture row y; texel i holds pixels 4i .. 4i + 3, whose first
// centre is 4 * (i + 0.5) - 1.5. The factors invert the drawing shader's YUV to RGB matrix.
const char* const kLumaFragmentShaderSource = R"(
precision highp float;
uniform sampler2D s_picture;
uniform vec2 u_size;
uniform float u_top;
const vec3 kY = vec3(0.298785594, 0.587109507, 0.114104899);
float luma(float x, float y) { return dot(texture2D(s_picture, vec2(x, y) / u_size).rgb, kY); }
void main() {
    float x = gl_FragCoord.x * 4.0 - 1.5;
    float y = gl_FragCoord.y - u_top;
    gl_FragColor = vec4(luma(x, y), luma(x + 1.0, y), luma(x + 2.0, y), luma(x + 3.0, y));
}
)";

// Chroma row j covers picture rows 2j and 2j + 1; texel i holds the (u, v) pairs of pixels
// 4i, 4i + 1 and 4i + 2, 4i + 3.
const char* const kChromaFragmentShaderSource = R"(
precision highp float;
uniform sampler2D s_picture;
uniform vec2 u_size;
uniform float u_top;
const vec3 kU = vec3(-0.168805420, -0.331700287, 0.500505707);
const vec3 kV = vec3(0.499796441, -0.418467218, -0.081329222);
vec3 rgb(float x, float y) { return texture2D(s_picture, vec2(x, y) / u_size).rgb; }
vec2 chroma(float x, float y) {
    vec3 mean = 0.25 * (rgb(x, y) + rgb(x + 1.0, y) + rgb(x, y + 1.0) + rgb(x + 1.0, y + 1.0));
    return vec2(dot(mean, kU), dot(mean, kV)) + 0.5;
}
void main() {
    float x = gl_FragCoord.x * 4.0 - 1.5;
    float y = (gl_FragCoord.y - u_top) * 2.0 - 0.5;
    gl_FragColor = vec4(chroma(x, y), chroma(x + 2.0, y));
}
)";

// A full-viewport strip; each pass's viewport picks the rows it covers.
constexpr GLfloat kQuad[8] = {-1.0f, -1.0f, 1.0f, -1.0f, -1.0f, 1.0f, 1.0f, 1.0f};

}  // namespace

TRVGLNV12ReadBack::~TRVGLNV12ReadBack() {
    releaseTarget();
    if (luma_.program != 0) glDeleteProgram(luma_.program);
    if (chroma_.program != 0) glDeleteProgram(chroma_.program);
    if (sampler_ != 0) glDeleteSamplers(1, &sampler_);
}

bool TRVGLNV12ReadBack::fits(const CVPixelBufferRef& buffer, int32_t width) {
    if (!buffer || CVPixelBufferGetPlaneCount(buffer) != 2) return false;
    // Both planes need packedWidth * 4 bytes a row, because a chroma row of interleaved pairs is
    // as wide as a luma row: width 642 needs 644 bytes. A stride that is not a multiple of 4
    // cannot be given as a pack row length in texels.
    const size_t needed = static_cast<size_t>(packedWidth(width)) * 4;
    for (size_t plane = 0; plane < 2; ++plane) {
        const size_t bytesPerRow = CVPixelBufferGetBytesPerRowOfPlane(buffer, plane);
        if (bytesPerRow % 4 != 0 || bytesPerRow < needed) return false;
    }
    return true;
}

TRVGLNV12ReadBack::Program TRVGLNV12ReadBack::makeProgram(const char* fragmentSource) {
    Program p;
    const GLuint vertexShader = TRVCreateShader(GL_VERTEX_SHADER, kVertexShaderSource);
    const GLuint fragmentShader = TRVCreateShader(GL_FRAGMENT_SHADER, fragmentSource);
    p.program = TRVCreateProgram(vertexShader, fragmentShader);
    glDeleteShader(vertexShader);
    glDeleteShader(fragmentShader);
    if (p.program == 0) return p;
    p.position = glGetAttribLocation(p.program, "position");
    p.picture = glGetUniformLocation(p.program, "s_picture");
    p.size = glGetUniformLocation(p.program, "u_size");
    p.top = glGetUniformLocation(p.program, "u_top");
    // A program missing any of these locations is dropped, so prepare builds it again on the next
    // call.
    if (p.position < 0 || p.picture < 0 || p.size < 0 || p.top < 0) {
        glDeleteProgram(p.program);
        p = Program{};
    }
    return p;
}

void TRVGLNV12ReadBack::releaseTarget() {
    if (frameBuffer_ != 0) glDeleteFramebuffers(1, &frameBuffer_);
    if (target_ != 0) glDeleteTextures(1, &target_);
    frameBuffer_ = 0;
    target_ = 0;
    width_ = 0;
    height_ = 0;
}

bool TRVGLNV12ReadBack::prepare(int32_t width, int32_t height) {
    if (luma_.program == 0) luma_ = makeProgram(kLumaFragmentShaderSource);
    if (chroma_.program == 0) chroma_ = makeProgram(kChromaFragmentShaderSource);
    if (luma_.program == 0 || chroma_.program == 0) {
        NSLog("failed to build the NV12 read-back programs");
        return false;
    }
    if (sampler_ == 0) {
        // Every fetch lands on a texel centre: nearest sampling whatever the texture's own filter.
        glGenSamplers(1, &sampler_);
        glSamplerParameteri(sampler_, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glSamplerParameteri(sampler_, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        // Fetches past the right edge, from the padded last texel, repeat the edge column.
        glSamplerParameteri(sampler_, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glSamplerParameteri(sampler_, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    // Same size: the target is kept.
    if (frameBuffer_ != 0 && width == width_ && height == height_) return true;
    releaseTarget();
    glGenFramebuffers(1, &frameBuffer_);
    glGenTextures(1, &target_);
    glBindTexture(GL_TEXTURE_2D, target_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    // The target holds height luma rows followed by height / 2 chroma rows; 1280x720 gives 1080
    // rows of 320 texels.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, packedWidth(width), height + height / 2, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 nullptr);
    glBindFramebuffer(GL_FRAMEBUFFER, frameBuffer_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target_, 0);
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    glBindTexture(GL_TEXTURE_2D, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        NSLog("failed to make complete framebuffer object %x", status);
        releaseTarget();
        return false;
    }
    width_ = width;
    height_ = height;
    return true;
}

void TRVGLNV12ReadBack::draw(const Program& program, GLuint texture, GLint top, GLsizei rows) const {
    // The viewport limits the pass to rows [top, top + rows); u_top turns window rows back into
    // 0-based rows of the band, and u_size turns pixel positions into texture coordinates.
    glViewport(0, top, packedWidth(width_), rows);
    glUseProgram(program.program);
    glUniform1i(program.picture, 0);
    glUniform2f(program.size, static_cast<GLfloat>(width_), static_cast<GLfloat>(height_));
    glUniform1f(program.top, static_cast<GLfloat>(top));
    // Client memory: no array buffer may be bound while the pointer is set.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    const auto position = static_cast<GLuint>(program.position);
    glVertexAttribPointer(position, 2, GL_FLOAT, GL_FALSE, 0, kQuad);
    glEnableVertexAttribArray(position);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

bool TRVGLNV12ReadBack::readBack(GLuint texture, int32_t width, int32_t height, const CVPixelBufferRef& buffer) {
    // Odd sides are refused because each chroma sample covers a 2x2 block.
    if (texture == 0 || width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0 || !fits(buffer, width) ||
        !prepare(width, height)) {
        return false;
    }
    // Clears earlier errors so that the check at the end sees only this call's.
    while (glGetError() != GL_NO_ERROR) {
    }
    // Every packed texel is written: no clear.
    glBindFramebuffer(GL_FRAMEBUFFER, frameBuffer_);
    // Blending would mix the packed bytes with the target's old contents.
    glDisable(GL_BLEND);
    // The sampler on unit 0 overrides the texture's own filter and wrap for both passes.
    glBindSampler(0, sampler_);
    draw(luma_, texture, 0, height);
    draw(chroma_, texture, height, height / 2);
    glBindSampler(0, 0);
    glBindTexture(GL_TEXTURE_2D, 0);

    // A lock failure leaves the drawn target unread and the buffer untouched.
    if (CVPixelBufferLockBaseAddress(buffer, 0) != kCVReturnSuccess) {
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        return false;
    }
    glBindFramebuffer(GL_READ_FRAMEBUFFER, frameBuffer_);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    const GLint rows[2] = {0, height};
    const GLsizei counts[2] = {height, height / 2};
    for (size_t plane = 0; plane < 2; ++plane) {
        // The pack row length in texels equals the buffer's stride, so each target row lands at
        // the start of a buffer row: a 1344-byte stride gives 336 texels, and the padding is
        // skipped.
        glPixelStorei(GL_PACK_ROW_LENGTH, static_cast<GLint>(CVPixelBufferGetBytesPerRowOfPlane(buffer, plane) / 4));
        glReadPixels(0, rows[plane], packedWidth(width), counts[plane], GL_RGBA, GL_UNSIGNED_BYTE,
                     CVPixelBufferGetBaseAddressOfPlane(buffer, plane));
    }
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    CVPixelBufferUnlockBaseAddress(buffer, 0);
    // Any GL error from the draws or the reads makes the buffer count as incomplete.
    return glGetError() == GL_NO_ERROR;
}
