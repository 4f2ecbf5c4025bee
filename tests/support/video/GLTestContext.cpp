/*
 * Sets up GL state for tests. GLTestContext creates an EAGL context and keeps it current for its
 * lifetime, and GLTarget owns an RGBA8 texture attached to its own framebuffer to render into.
 * Both read-back functions copy pixels with glReadPixels and restore whichever framebuffer was
 * bound before. GLTarget's GL calls need a current context, so a target belongs inside a live
 * GLTestContext.
 */
#include "tests/support/video/GLTestContext.h"

namespace trvtest {

GLTestContext::GLTestContext(const std::shared_ptr<EAGLSharegroup>& sharegroup, EAGLRenderingAPI api)
    : context_(EAGLContext::create(api, sharegroup)) {
    // ok_ is false if the context could not be created or made current, and the destructor only
    // clears the current context when it had set it.
    ok_ = context_ && EAGLContext::setCurrentContext(context_);
}

GLTestContext::~GLTestContext() {
    if (ok_) EAGLContext::setCurrentContext(nullptr);
}

GLTarget::GLTarget(int width, int height) : width_(width), height_(height) {
    glGenTextures(1, &texture_);
    glBindTexture(GL_TEXTURE_2D, texture_);
    // Nearest filtering and edge clamping make samples exact texel copies, with no mixing at the
    // borders.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // Storage is allocated without data, so contents are undefined until bindAndClear or a draw.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    glGenFramebuffers(1, &framebuffer_);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
    // The default framebuffer is bound again so construction does not redirect later drawing.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

GLTarget::~GLTarget() {
    glDeleteFramebuffers(1, &framebuffer_);
    glDeleteTextures(1, &texture_);
}

void GLTarget::bindAndClear() {
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glViewport(0, 0, width_, height_);
    // Blending stays off after this call, so drawn pixels replace the clear colour instead of
    // mixing with it.
    glDisable(GL_BLEND);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
}

std::vector<uint8_t> GLTarget::readRGBA() const {
    std::vector<uint8_t> out(static_cast<size_t>(width_) * height_ * 4);
    GLint old = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &old);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    // Pack alignment 1 keeps rows tightly packed at width * 4 bytes, matching the buffer's size.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(old));
    return out;
}

std::vector<uint8_t> readTextureRGBA(GLuint texture, int width, int height) {
    std::vector<uint8_t> out(static_cast<size_t>(width) * height * 4);
    GLint old = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &old);
    GLuint framebuffer = 0;
    // A temporary framebuffer lets any texture be read without touching the caller's; it is
    // deleted after the previous binding is restored.
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(old));
    glDeleteFramebuffers(1, &framebuffer);
    return out;
}

}  // namespace trvtest
