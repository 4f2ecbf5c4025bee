/*
 * Holds the GLSL sources for one fixed vertex stage and three fragment stages, and builds programs
 * from them in the current context. TRVCreateShader compiles one stage and TRVCreateProgram links
 * two. TRVCreateProgramFromFragmentSource joins the fixed vertex shader with a given fragment
 * source, then points the position and texcoord attributes into the array buffer bound at that
 * moment. A caller therefore binds its vertex buffer, for example one from TRVCreateVertexBuffer,
 * before building the program. Each builder returns 0 on failure and deletes what it made along
 * the way.
 */
#include "Video/TRVVideoBasic/Base/OpenGL/TRVShader.h"

#include <cstddef>
#include <vector>

#include "Platform/Foundation/NSLog.h"

// GLSL ES 1.00: valid in OpenGL ES 2 and 3 contexts alike.
const char* const kTRVVertexShaderSource = R"(
attribute vec2 position;
attribute vec2 texcoord;
varying vec2 v_texcoord;
void main() {
    gl_Position = vec4(position.x, position.y, 0.0, 1.0);
    v_texcoord = texcoord;
}
)";

// With y at 0.5 and the u and v samples at 0.5, the chroma terms vanish, so r, g and b all come
// out as 0.5, a neutral grey.
const char* const kI420FragmentShaderSource = R"(
precision highp float;
varying vec2 v_texcoord;
uniform lowp sampler2D s_textureY;
uniform lowp sampler2D s_textureU;
uniform lowp sampler2D s_textureV;
void main() {
    float y = texture2D(s_textureY, v_texcoord).r;
    float u = texture2D(s_textureU, v_texcoord).r - 0.5;
    float v = texture2D(s_textureV, v_texcoord).r - 0.5;
    float r = y + 1.403 * v;
    float g = y - 0.344 * u - 0.714 * v;
    float b = y + 1.770 * u;
    gl_FragColor = vec4(r, g, b, 1.0);
}
)";

// Uses the same conversion as the I420 shader, with both chroma samples taken from one texel of
// the interleaved UV texture.
const char* const kNV12FragmentShaderSource = R"(
precision mediump float;
varying vec2 v_texcoord;
uniform lowp sampler2D s_textureY;
uniform lowp sampler2D s_textureUV;
void main() {
    float y = texture2D(s_textureY, v_texcoord).r;
    vec4 uvSample = texture2D(s_textureUV, v_texcoord);
    float u = uvSample.r - 0.5;
    float v = uvSample.a - 0.5;
    float r = y + 1.403 * v;
    float g = y - 0.344 * u - 0.714 * v;
    float b = y + 1.770 * u;
    gl_FragColor = vec4(r, g, b, 1.0);
}
)";

const char* const kRGBAFragmentShaderSource = R"(
precision highp float;
varying vec2 v_texcoord;
uniform sampler2D inputImageTexture;
void main() {
    gl_FragColor = texture2D(inputImageTexture, v_texcoord);
}
)";

GLuint TRVCreateShader(GLenum type, const char* source) {
    GLuint shader = glCreateShader(type);
    if (!shader) return 0;
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint status = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
    if (status == GL_FALSE) {
        GLint length = 0;
        glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
        // The reported log length counts the terminator; the extra zeroed byte keeps the buffer
        // terminated regardless.
        if (length > 0) {
            std::vector<char> log(static_cast<size_t>(length) + 1, '\0');
            glGetShaderInfoLog(shader, length, nullptr, log.data());
            NSLog("Shader compile log:\n%s", log.data());
        }
        // A failed shader is deleted here, so the caller gets either 0 or a compiled name.
        glDeleteShader(shader);
        return 0;
    }
    return shader;
}

GLuint TRVCreateProgram(GLuint vertexShader, GLuint fragmentShader) {
    if (!vertexShader || !fragmentShader) return 0;
    GLuint program = glCreateProgram();
    if (!program) return 0;
    glAttachShader(program, vertexShader);
    glAttachShader(program, fragmentShader);
    glLinkProgram(program);
    GLint status = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &status);
    // Unlike a compile failure, a link failure is not logged; the program is deleted and 0 is
    // returned.
    if (status == GL_FALSE) {
        glDeleteProgram(program);
        return 0;
    }
    return program;
}

GLuint TRVCreateProgramFromFragmentSource(const char* fragmentShaderSource) {
    GLuint vertexShader = TRVCreateShader(GL_VERTEX_SHADER, kTRVVertexShaderSource);
    if (!vertexShader) NSLog("failed to create vertex shader");
    GLuint fragmentShader = TRVCreateShader(GL_FRAGMENT_SHADER, fragmentShaderSource);
    if (!fragmentShader) NSLog("failed to create fragment shader");
    GLuint program = TRVCreateProgram(vertexShader, fragmentShader);
    // The program keeps what it needs; glDeleteShader(0) is ignored.
    glDeleteShader(vertexShader);
    glDeleteShader(fragmentShader);
    if (!program) return 0;
    const GLint position = glGetAttribLocation(program, "position");
    const GLint texcoord = glGetAttribLocation(program, "texcoord");
    // A negative location means the linked program has no active attribute of that name, and the
    // attribute setup below needs both.
    if (position < 0 || texcoord < 0) {
        glDeleteProgram(program);
        return 0;
    }
    // Each vertex is x, y, s and t as four floats: the stride is 16 bytes, position sits at offset
    // 0 and texcoord at offset 8.
    glVertexAttribPointer(static_cast<GLuint>(position), 2, GL_FLOAT, GL_FALSE, 4 * sizeof(GLfloat), nullptr);
    glEnableVertexAttribArray(static_cast<GLuint>(position));
    glVertexAttribPointer(static_cast<GLuint>(texcoord), 2, GL_FLOAT, GL_FALSE, 4 * sizeof(GLfloat),
                          reinterpret_cast<const void*>(2 * sizeof(GLfloat)));
    glEnableVertexAttribArray(static_cast<GLuint>(texcoord));
    return program;
}

// vertexBuffer is dereferenced and must point at writable storage; vertexArray may be null.
bool TRVCreateVertexBuffer(GLuint* vertexBuffer, GLuint* vertexArray) {
    glGenBuffers(1, vertexBuffer);
    if (*vertexBuffer == 0) {
        // On failure, a vertex-array name the caller already made is deleted and zeroed, so no
        // half-built pair is left behind.
        if (vertexArray && *vertexArray) {
            glDeleteVertexArrays(1, vertexArray);
            *vertexArray = 0;
        }
        return false;
    }
    glBindBuffer(GL_ARRAY_BUFFER, *vertexBuffer);
    // 4 vertices times 4 floats times 4 bytes gives 64 bytes with no data yet; the buffer stays
    // bound for the attribute setup.
    glBufferData(GL_ARRAY_BUFFER, 4 * 4 * sizeof(GLfloat), nullptr, GL_DYNAMIC_DRAW);
    return true;
}
