#pragma once
// Reads a picture back as the encoder takes it: two shader passes turn the RGB texture into
// bi-planar 4:2:0 (full-range BT.601, the inverse of the NV12 drawing shader, chroma the mean of
// each 2x2 block) packed four bytes to an RGBA texel, so that the read-back moves 1.5 bytes a
// pixel and no CPU conversion follows.
//
// The packed target is ceil(width / 4) texels wide: the luma rows on top, the chroma rows below.
// A destination row must hold whole texels (bytes per row a multiple of 4, at least
// 4 * ceil(width / 4)). Needs an OpenGL ES 3 context current (sampler objects, pack row length).

#include <GLES3/gl3.h>

#include <cstdint>

#include "Platform/CoreVideo/CVPixelBuffer.h"

class TRVGLNV12ReadBack {
public:
    TRVGLNV12ReadBack() = default;
    // Frees its GL objects in the context current at the time (the caller's).
    ~TRVGLNV12ReadBack();
    TRVGLNV12ReadBack(const TRVGLNV12ReadBack&) = delete;
    TRVGLNV12ReadBack& operator=(const TRVGLNV12ReadBack&) = delete;

    // Whether a bi-planar buffer's rows can take the packed rows of a picture this wide.
    static bool fits(const CVPixelBufferRef& buffer, int32_t width);

    // Draws the texture (width x height, even sides, top row first) and reads it into the
    // bi-planar buffer of that size; false (buffer unchanged or partly written) on a GL failure.
    bool readBack(GLuint texture, int32_t width, int32_t height, const CVPixelBufferRef& buffer);

private:
    struct Program {
        GLuint program = 0;
        GLint position = -1;
        GLint picture = -1;
        GLint size = -1;
        GLint top = -1;
    };
    static Program makeProgram(const char* fragmentSource);
    bool prepare(int32_t width, int32_t height);
    void releaseTarget();
    // One pass over the packed rows [top, top + rows).
    void draw(const Program& program, GLuint texture, GLint top, GLsizei rows) const;

    Program luma_;
    Program chroma_;
    GLuint sampler_ = 0;
    GLuint frameBuffer_ = 0;
    GLuint target_ = 0;
    int32_t width_ = 0;
    int32_t height_ = 0;
};
