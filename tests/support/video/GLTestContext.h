#pragma once
// A GL context made current on the calling thread for a test's scope, and read-back helpers.

#include <GLES3/gl3.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/OpenGLES/EAGLContext.h"

namespace trvtest {

class GLTestContext {
public:
    // ES 3 in the given share group (a new one when null); current until destruction.
    explicit GLTestContext(const std::shared_ptr<EAGLSharegroup>& sharegroup = nullptr,
                           EAGLRenderingAPI api = kEAGLRenderingAPIOpenGLES3);
    ~GLTestContext();
    GLTestContext(const GLTestContext&) = delete;
    GLTestContext& operator=(const GLTestContext&) = delete;

    bool ok() const { return ok_; }
    const std::shared_ptr<EAGLContext>& context() const { return context_; }

private:
    std::shared_ptr<EAGLContext> context_;
    bool ok_ = false;
};

// An RGBA8 texture with a framebuffer around it, for drawing into and reading back.
class GLTarget {
public:
    GLTarget(int width, int height);
    ~GLTarget();
    GLTarget(const GLTarget&) = delete;
    GLTarget& operator=(const GLTarget&) = delete;

    // Binds the framebuffer, sets the viewport to the whole target and clears it (opaque black).
    void bindAndClear();
    GLuint texture() const { return texture_; }
    GLuint framebuffer() const { return framebuffer_; }
    int width() const { return width_; }
    int height() const { return height_; }
    // Tight R, G, B, A rows in framebuffer order (row 0 is the first row of the texture).
    std::vector<uint8_t> readRGBA() const;

private:
    int width_;
    int height_;
    GLuint texture_ = 0;
    GLuint framebuffer_ = 0;
};

// Reads any colour texture as tight R, G, B, A rows (row 0 = the texture's first row).
std::vector<uint8_t> readTextureRGBA(GLuint texture, int width, int height);

}  // namespace trvtest
