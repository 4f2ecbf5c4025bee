#pragma once
// A framebuffer name and a texture name with the texture's size and options (the helper does
// not attach one to the other).

#include <GLES3/gl3.h>

#include <cstdint>

#include "Video/TRVVideoBasic/Base/OpenGL/TRVMPGLHelper.h"

class TRVMPGLftbo {
public:
    GLuint framebuffer = 0;
    GLuint texture = 0;
    int64_t width = 0;
    int64_t height = 0;
    TRVMPGLTextureOptions defaultTextureOptions;
};
