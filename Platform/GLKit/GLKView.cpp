/*
 * Implements a view that draws into an off-screen framebuffer owned by the view's EAGL context.
 * display() makes that context current and goes through bindDrawableForBounds, which calls
 * ensureDrawable to build or rebuild the framebuffer for the bounds' pixel size; it then calls the
 * delegate and has present() read the pixels back, top row first, into presented_. glkMutex_
 * guards every field. Most methods copy what they need under the lock and make GL calls outside
 * it, but ensureDrawable and deleteDrawable make GL calls while holding it. The destructor and
 * setContext hand old GL names to deleteNamesInContext, because the context may not be current on
 * the calling thread.
 */
#include "Platform/GLKit/GLKView.h"

#include <cmath>
#include <cstring>

#include "Platform/Dispatch/Dispatch.h"

namespace {

// A copy of the three GL names that does not depend on the view, so they can still be deleted
// after the mutex is released or later in a queued block; 0 means not allocated.
struct DrawableNames {
    GLuint framebuffer = 0;
    GLuint color = 0;
    GLuint depthStencil = 0;
};

// Deletes the names with `context` current on the calling thread (the caller made it so).
void deleteNames(const DrawableNames& n) {
    // Names of 0 are skipped, so a partly built or empty drawable can be passed as it is.
    if (n.framebuffer) glDeleteFramebuffers(1, &n.framebuffer);
    if (n.color) glDeleteRenderbuffers(1, &n.color);
    if (n.depthStencil) glDeleteRenderbuffers(1, &n.depthStencil);
}

// Deletes the names in their context: here when the context can be made current on this
// thread (the previous current context is restored), else on the main queue, which owns the
// contexts of views.
void deleteNamesInContext(const EAGLContextPtr& context, const DrawableNames& names) {
    // Nothing is done without a context or when all names are 0, so a view that never drew makes
    // no GL calls here.
    if (!context || (!names.framebuffer && !names.color && !names.depthStencil)) return;
    auto previous = EAGLContext::currentContext();
    // If the context is already current nothing is switched; otherwise it is made current for the
    // deletes and the previous context is restored afterwards, even when that previous context is
    // null.
    if (previous == context || EAGLContext::setCurrentContext(context)) {
        deleteNames(names);
        if (previous != context) EAGLContext::setCurrentContext(previous);
        return;
    }
    // The block captures the context shared_ptr and the names by value, so it can run after the
    // view is gone; if the context cannot be made current on the main queue either, the names are
    // not deleted.
    dispatch_async(dispatch_get_main_queue(), [context, names] {
        auto prev = EAGLContext::currentContext();
        if (prev != context && !EAGLContext::setCurrentContext(context)) return;
        deleteNames(names);
        if (prev != context) EAGLContext::setCurrentContext(prev);
    });
}

}  // namespace

GLKView::GLKView(const CGRect& frame, EAGLContextPtr context) : UIView(frame), context_(std::move(context)) {}

GLKView::~GLKView() {
    // The names are copied out before the view's members are destroyed, since deleteNamesInContext
    // may defer the deletion to a block that outlives the view.
    DrawableNames names{drawable_.framebuffer, drawable_.colorRenderbuffer, drawable_.depthStencilRenderbuffer};
    deleteNamesInContext(context_, names);
}

EAGLContextPtr GLKView::context() const {
    std::lock_guard lock(glkMutex_);
    return context_;
}

void GLKView::setContext(EAGLContextPtr context) {
    // The old names and context are taken under the lock, but they are deleted only after it is
    // released, so GL work and a possible main-queue dispatch never hold glkMutex_.
    DrawableNames old;
    EAGLContextPtr oldContext;
    {
        std::lock_guard lock(glkMutex_);
        // Setting the same context keeps the current drawable. Any other context clears drawable_,
        // so the next bind builds a new drawable in the new context.
        if (context_ == context) return;
        old = {drawable_.framebuffer, drawable_.colorRenderbuffer, drawable_.depthStencilRenderbuffer};
        oldContext = context_;
        drawable_ = Drawable{};
        context_ = std::move(context);
    }
    // The drawable belongs to the old context.
    deleteNamesInContext(oldContext, old);
}

std::shared_ptr<GLKViewDelegate> GLKView::delegate() const {
    std::lock_guard lock(glkMutex_);
    // The delegate is held weakly: this returns null once it has been destroyed, and display()
    // then does nothing.
    return delegate_.lock();
}

void GLKView::setDelegate(std::weak_ptr<GLKViewDelegate> delegate) {
    std::lock_guard lock(glkMutex_);
    delegate_ = std::move(delegate);
}

GLKViewDrawableColorFormat GLKView::drawableColorFormat() const {
    std::lock_guard lock(glkMutex_);
    return colorFormat_;
}
void GLKView::setDrawableColorFormat(GLKViewDrawableColorFormat format) {
    std::lock_guard lock(glkMutex_);
    colorFormat_ = format;
}
GLKViewDrawableDepthFormat GLKView::drawableDepthFormat() const {
    std::lock_guard lock(glkMutex_);
    return depthFormat_;
}
void GLKView::setDrawableDepthFormat(GLKViewDrawableDepthFormat format) {
    std::lock_guard lock(glkMutex_);
    depthFormat_ = format;
}
GLKViewDrawableStencilFormat GLKView::drawableStencilFormat() const {
    std::lock_guard lock(glkMutex_);
    return stencilFormat_;
}
void GLKView::setDrawableStencilFormat(GLKViewDrawableStencilFormat format) {
    std::lock_guard lock(glkMutex_);
    stencilFormat_ = format;
}
GLKViewDrawableMultisample GLKView::drawableMultisample() const {
    std::lock_guard lock(glkMutex_);
    return multisample_;
}
void GLKView::setDrawableMultisample(GLKViewDrawableMultisample multisample) {
    std::lock_guard lock(glkMutex_);
    multisample_ = multisample;  // recorded; drawables are single-sampled here
}
bool GLKView::enableSetNeedsDisplay() const {
    std::lock_guard lock(glkMutex_);
    return enableSetNeedsDisplay_;
}
void GLKView::setEnableSetNeedsDisplay(bool on) {
    std::lock_guard lock(glkMutex_);
    enableSetNeedsDisplay_ = on;
}

// This is the size recorded by the last successful ensureDrawable, not the current bounds. It is 0
// until a drawable is first built and after the drawable is deleted or fails.
int64_t GLKView::drawableWidth() const {
    std::lock_guard lock(glkMutex_);
    return drawable_.width;
}

int64_t GLKView::drawableHeight() const {
    std::lock_guard lock(glkMutex_);
    return drawable_.height;
}

bool GLKView::ensureDrawable(int width, int height) {
    std::lock_guard lock(glkMutex_);
    // An existing drawable of the same size is reused. The format fields are read only when a
    // rebuild happens, so changing a format alone takes effect at the next size change or
    // deleteDrawable.
    if (drawable_.framebuffer && drawable_.width == width && drawable_.height == height) return true;
    // The old names are deleted in the current context, which the caller has already made the
    // view's context.
    deleteNames({drawable_.framebuffer, drawable_.colorRenderbuffer, drawable_.depthStencilRenderbuffer});
    drawable_ = Drawable{};

    // RGBA8888, and any unrecognised value, gives GL_RGBA8.
    GLenum colorInternal = GL_RGBA8;
    if (colorFormat_ == GLKViewDrawableColorFormatRGB565) colorInternal = GL_RGB565;
    if (colorFormat_ == GLKViewDrawableColorFormatSRGBA8888) colorInternal = GL_SRGB8_ALPHA8;

    glGenFramebuffers(1, &drawable_.framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, drawable_.framebuffer);
    glGenRenderbuffers(1, &drawable_.colorRenderbuffer);
    glBindRenderbuffer(GL_RENDERBUFFER, drawable_.colorRenderbuffer);
    glRenderbufferStorage(GL_RENDERBUFFER, colorInternal, width, height);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, drawable_.colorRenderbuffer);
    // Any stencil request, or 24-bit depth, gives a single packed GL_DEPTH24_STENCIL8 buffer
    // attached as both depth and stencil. Only Depth16 without stencil gives GL_DEPTH_COMPONENT16;
    // for example, Depth16 with Stencil8 still becomes DEPTH24_STENCIL8.
    if (depthFormat_ != GLKViewDrawableDepthFormatNone || stencilFormat_ != GLKViewDrawableStencilFormatNone) {
        const bool stencil = stencilFormat_ != GLKViewDrawableStencilFormatNone;
        const GLenum internal = stencil || depthFormat_ == GLKViewDrawableDepthFormat24 ? GL_DEPTH24_STENCIL8
                                                                                        : GL_DEPTH_COMPONENT16;
        glGenRenderbuffers(1, &drawable_.depthStencilRenderbuffer);
        glBindRenderbuffer(GL_RENDERBUFFER, drawable_.depthStencilRenderbuffer);
        glRenderbufferStorage(GL_RENDERBUFFER, internal, width, height);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER,
                                  drawable_.depthStencilRenderbuffer);
        if (internal == GL_DEPTH24_STENCIL8)
            glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_STENCIL_ATTACHMENT, GL_RENDERBUFFER,
                                      drawable_.depthStencilRenderbuffer);
    }
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    // If the framebuffer is incomplete, every name is freed and the size is reset to 0, so no
    // half-built drawable survives and display draws nothing.
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        deleteNames({drawable_.framebuffer, drawable_.colorRenderbuffer, drawable_.depthStencilRenderbuffer});
        drawable_ = Drawable{};
        return false;
    }
    // The size is recorded only on success, so the fast path above can only match a complete
    // drawable.
    drawable_.width = width;
    drawable_.height = height;
    return true;
}

// The result is dropped: if there is no drawable to bind, the framebuffer binding is left
// unchanged.
void GLKView::bindDrawable() { bindDrawableForBounds(); }

bool GLKView::bindDrawableForBounds() {
    auto ctx = context();
    // Unlike display(), this does not switch contexts: the view's context must already be current
    // on this thread.
    if (!ctx || EAGLContext::currentContext() != ctx) return false;
    const CGRect b = bounds();
    const CGFloat scale = contentScaleFactor();
    // The pixel size is bounds times scale, rounded: 320.4 pt × 2 = 640.8 gives 641. A size of 0
    // or below, or above 16384 on either side, is refused.
    const long w = std::lround(b.size.width * scale);
    const long h = std::lround(b.size.height * scale);
    if (w <= 0 || h <= 0 || w > 16384 || h > 16384) return false;
    if (!ensureDrawable(static_cast<int>(w), static_cast<int>(h))) return false;
    // The framebuffer name is read again under the lock because ensureDrawable has already
    // released it.
    GLuint fbo;
    {
        std::lock_guard lock(glkMutex_);
        fbo = drawable_.framebuffer;
    }
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glViewport(0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h));
    return true;
}

void GLKView::display() {
    auto ctx = context();
    auto receiver = delegate();
    if (!ctx || !receiver) return;
    // If the context has to be made current here, it is left current when display returns.
    if (EAGLContext::currentContext() != ctx && !EAGLContext::setCurrentContext(ctx)) return;
    if (!bindDrawableForBounds()) return;
    // The delegate is called with no lock held, so it can call the view's accessors, which lock
    // the non-recursive glkMutex_.
    receiver->glkView(*this, bounds());
    present();
    // The early returns above skip this call, so a display that fails does not clear the
    // needs-display state.
    clearNeedsDisplay();
}

void GLKView::present() {
    // A snapshot of the drawable lets the slow readback run without holding the lock.
    Drawable d;
    {
        std::lock_guard lock(glkMutex_);
        d = drawable_;
    }
    if (!d.framebuffer) return;
    glBindFramebuffer(GL_FRAMEBUFFER, d.framebuffer);
    GLKViewImage image;
    image.width = d.width;
    image.height = d.height;
    const size_t row = static_cast<size_t>(d.width) * 4;
    std::vector<uint8_t> bottomUp(row * static_cast<size_t>(d.height));
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, d.width, d.height, GL_RGBA, GL_UNSIGNED_BYTE, bottomUp.data());
    // GL rows start at the bottom; the screen shows the top row first.
    image.rgba.resize(bottomUp.size());
    // GL output row y is copied from read-back row height-1-y; with height 3, row 0 takes GL row
    // 2, row 1 takes row 1, and row 2 takes row 0.
    for (int y = 0; y < d.height; ++y)
        std::memcpy(image.rgba.data() + static_cast<size_t>(y) * row,
                    bottomUp.data() + static_cast<size_t>(d.height - 1 - y) * row, row);
    // The image and the count are updated under one lock, so a reader never sees a new image with
    // an old count.
    std::lock_guard lock(glkMutex_);
    presented_ = std::move(image);
    ++presentCount_;
}

void GLKView::deleteDrawable() {
    auto ctx = context();
    if (!ctx) return;
    // The context stays current afterwards, and the lock is held across the GL deletes.
    if (EAGLContext::currentContext() != ctx && !EAGLContext::setCurrentContext(ctx)) return;
    std::lock_guard lock(glkMutex_);
    deleteNames({drawable_.framebuffer, drawable_.colorRenderbuffer, drawable_.depthStencilRenderbuffer});
    drawable_ = Drawable{};
}

void GLKView::setNeedsDisplay() {
    UIView::setNeedsDisplay();
    // UIView's own needs-display handling always runs; the queued display() runs only when
    // enabled.
    if (!enableSetNeedsDisplay()) return;
    // Through the weak pointer, a view destroyed before the block runs is skipped; the
    // static_pointer_cast relies on weak_from_this coming from this GLKView.
    std::weak_ptr<UIView> weak = weak_from_this();
    dispatch_async(dispatch_get_main_queue(), [weak] {
        if (auto self = std::static_pointer_cast<GLKView>(weak.lock())) self->display();
    });
}

// The rect is ignored: the whole view is redrawn.
void GLKView::setNeedsDisplayInRect(const CGRect&) { GLKView::setNeedsDisplay(); }

GLKViewImage GLKView::presentedImage() const {
    std::lock_guard lock(glkMutex_);
    return presented_;
}

uint64_t GLKView::presentCount() const {
    std::lock_guard lock(glkMutex_);
    return presentCount_;
}
