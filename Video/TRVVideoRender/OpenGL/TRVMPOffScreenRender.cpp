/*
 * Owns one off-screen framebuffer with an RGBA8 colour renderbuffer sized from size_, built and
 * freed in the processing device's context. ContextScope makes that context current for creation
 * and deletion, then gives it up unless it was already current on the thread. useFBO and
 * presentRender only ensure the context and leave it current.
 */
#include "Video/TRVVideoRender/OpenGL/TRVMPOffScreenRender.h"

#include "Platform/Foundation/NSLog.h"
#include "Video/TRVVideoBasic/Base/OpenGL/TRVMPGLHelper.h"
#include "Video/TRVVideoBasic/Base/OpenGL/TRVOpenGLDevice.h"

namespace {
bool ensureContext() { return TRVOpenGLDevice::sharedOpenGLDevice().ensureGLContext(); }

// Making or freeing the framebuffer from a thread that did not have the processing context
// current (the view is made on the main thread) leaves it not current there again: the context
// is current on one thread at a time, and the processing queue needs it.
class ContextScope {
public:
    // wasCurrent_ is declared before ok_, so it is read before ensureContext changes what is
    // current.
    ContextScope()
        : wasCurrent_(EAGLContext::currentContext() &&
                      EAGLContext::currentContext() == TRVOpenGLDevice::sharedOpenGLDevice().context()),
          ok_(ensureContext()) {}
    ~ContextScope() {
        if (!wasCurrent_) TRVOpenGLDevice::sharedOpenGLDevice().disEnsureGLContext();
    }
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;
    bool ok() const { return ok_; }

private:
    bool wasCurrent_;
    bool ok_;
};
}  // namespace

TRVMPOffScreenRender::TRVMPOffScreenRender(CGSize size) : size_(size) { createFBO(); }

TRVMPOffScreenRender::~TRVMPOffScreenRender() { freeFBO(); }

void TRVMPOffScreenRender::createFBO() {
    const auto width = static_cast<GLsizei>(size_.width);
    const auto height = static_cast<GLsizei>(size_.height);
    // With an empty size nothing is made and the ids stay 0, so useFBO tries again later.
    if (width <= 0 || height <= 0) return;
    ContextScope scope;
    if (!scope.ok()) return;
    framebuffer_ = TRVMPGLHelper::generateFrameBuffer();
    colorRenderbuffer_ = TRVMPGLHelper::generateRenderBuffer();
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glBindRenderbuffer(GL_RENDERBUFFER, colorRenderbuffer_);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colorRenderbuffer_);
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    // Both bindings are cleared before returning; useFBO binds the framebuffer again when drawing.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        NSLog("failed to make complete framebuffer object %x", status);
        // An incomplete framebuffer is deleted and its ids return to 0, so the next useFBO
        // rebuilds it.
        freeFBO();
    }
}

void TRVMPOffScreenRender::freeFBO() {
    if (framebuffer_ != 0 || colorRenderbuffer_ != 0) {
        ContextScope scope;
        // If the context cannot be made current, the ids are kept unchanged.
        if (!scope.ok()) return;
        if (framebuffer_ != 0) glDeleteFramebuffers(1, &framebuffer_);
        if (colorRenderbuffer_ != 0) glDeleteRenderbuffers(1, &colorRenderbuffer_);
    }
    framebuffer_ = 0;
    colorRenderbuffer_ = 0;
}

void TRVMPOffScreenRender::useFBO() {
    if (!ensureContext()) return;
    // Rebuilds when no framebuffer exists, for example after an empty size at construction or a
    // failed completeness check.
    if (framebuffer_ == 0) {
        freeFBO();
        createFBO();
    }
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glViewport(0, 0, static_cast<GLsizei>(size_.width), static_cast<GLsizei>(size_.height));
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
}

void TRVMPOffScreenRender::presentRender() {
    if (!ensureContext()) return;
    glBindRenderbuffer(GL_RENDERBUFFER, colorRenderbuffer_);
    // glFinish waits for the GPU to finish, so a following read-back sees the complete picture.
    glFinish();
}
