#pragma once
// GL shader sources and the functions that compile and link them. Every GL call acts on the
// context current on the calling thread; names are valid in that context's share group.

#include <GLES3/gl3.h>

// Vertex shader: attributes position (vec2) and texcoord (vec2), varying v_texcoord.
extern const char* const kTRVVertexShaderSource;
// I420: samplers s_textureY, s_textureU, s_textureV (red channel each), full-range formulas.
extern const char* const kI420FragmentShaderSource;
// NV12: s_textureY (red) and s_textureUV (luminance-alpha: u from red, v from alpha).
extern const char* const kNV12FragmentShaderSource;
// RGB: inputImageTexture sampled unchanged.
extern const char* const kRGBAFragmentShaderSource;

// A compiled shader, or 0 (the compile log is logged).
GLuint TRVCreateShader(GLenum type, const char* source);
// A linked program, or 0 when either shader is 0 or linking fails.
GLuint TRVCreateProgram(GLuint vertexShader, GLuint fragmentShader);
// A program of the fixed vertex shader and the given fragment source with its position and
// texcoord attributes pointed at the bound array buffer (stride 16, offsets 0 and 8); 0 on failure.
GLuint TRVCreateProgramFromFragmentSource(const char* fragmentShaderSource);
// A new array buffer of 64 bytes (dynamic draw), bound; false when no name could be made (the
// vertex-array name is then deleted and set to 0).
bool TRVCreateVertexBuffer(GLuint* vertexBuffer, GLuint* vertexArray);
