#pragma once
// A view that draws with OpenGL ES into a drawable of its bounds' size. The drawable is an
// off-screen framebuffer with a colour renderbuffer in the view's context; "presenting" it copies
// the picture into the view's presented image, which the host (or a test) can read at any time,
// top row first.
//
// display() draws synchronously on the calling thread: it makes the view's context current
// there, binds the drawable (made or resized to the bounds as needed), calls the delegate's
// glkView(view, rect) and presents. Like every GL user, call it on the thread that owns the
// context (the main queue for views).

#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/OpenGLES/EAGLContext.h"
#include "Platform/UIKit/UIView.h"

enum GLKViewDrawableColorFormat : int64_t {
    GLKViewDrawableColorFormatRGBA8888 = 0,
    GLKViewDrawableColorFormatRGB565 = 1,
    GLKViewDrawableColorFormatSRGBA8888 = 2,
};
enum GLKViewDrawableDepthFormat : int64_t {
    GLKViewDrawableDepthFormatNone = 0,
    GLKViewDrawableDepthFormat16 = 1,
    GLKViewDrawableDepthFormat24 = 2,
};
enum GLKViewDrawableStencilFormat : int64_t {
    GLKViewDrawableStencilFormatNone = 0,
    GLKViewDrawableStencilFormat8 = 1,
};
enum GLKViewDrawableMultisample : int64_t {
    GLKViewDrawableMultisampleNone = 0,
    GLKViewDrawableMultisample4X = 1,
};

class GLKView;

class GLKViewDelegate {
public:
    virtual ~GLKViewDelegate() = default;
    // Draw into the bound drawable; rect is the view's bounds.
    virtual void glkView(GLKView& view, const CGRect& rect) = 0;
};

// A presented picture: RGBA8, rows top first, width * 4 bytes each.
struct GLKViewImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;
    // Red, green, blue, alpha of one pixel (x to the right, y down from the top row).
    const uint8_t* pixel(int x, int y) const { return rgba.data() + (static_cast<size_t>(y) * width + x) * 4; }
    bool empty() const { return width == 0 || height == 0; }
};

class GLKView : public UIView {
public:
    GLKView(const CGRect& frame, EAGLContextPtr context);
    ~GLKView() override;

    EAGLContextPtr context() const;
    void setContext(EAGLContextPtr context);
    std::shared_ptr<GLKViewDelegate> delegate() const;
    void setDelegate(std::weak_ptr<GLKViewDelegate> delegate);

    GLKViewDrawableColorFormat drawableColorFormat() const;
    void setDrawableColorFormat(GLKViewDrawableColorFormat format);
    GLKViewDrawableDepthFormat drawableDepthFormat() const;
    void setDrawableDepthFormat(GLKViewDrawableDepthFormat format);
    GLKViewDrawableStencilFormat drawableStencilFormat() const;
    void setDrawableStencilFormat(GLKViewDrawableStencilFormat format);
    GLKViewDrawableMultisample drawableMultisample() const;
    void setDrawableMultisample(GLKViewDrawableMultisample multisample);
    // When on, setNeedsDisplay() queues a display() on the main queue; when off only display()
    // draws.
    bool enableSetNeedsDisplay() const;
    void setEnableSetNeedsDisplay(bool on);

    // Size of the drawable in pixels (bounds × contentScaleFactor, rounded); 0 before the first
    // display and after deleteDrawable().
    int64_t drawableWidth() const;
    int64_t drawableHeight() const;

    // Binds the drawable as the framebuffer of the current context (made first when needed).
    void bindDrawable();
    // Draws and presents, on the calling thread. Nothing happens without a context, without a
    // delegate, when the context is current on another thread, or for empty bounds.
    void display();
    // Frees the drawable's GL objects (in the view's context, which stays current).
    void deleteDrawable();

    void setNeedsDisplay() override;
    void setNeedsDisplayInRect(const CGRect& rect) override;

    // The last presented picture (empty before the first) and how many presents there were.
    GLKViewImage presentedImage() const;
    uint64_t presentCount() const;

private:
    struct Drawable {
        GLuint framebuffer = 0;
        GLuint colorRenderbuffer = 0;
        GLuint depthStencilRenderbuffer = 0;
        int width = 0;
        int height = 0;
    };
    // Needs the view's context current on the calling thread.
    bool ensureDrawable(int width, int height);
    // Binds the drawable of the current bounds; false when there is none to draw into.
    bool bindDrawableForBounds();
    void freeDrawable();
    void present();

    mutable std::mutex glkMutex_;
    EAGLContextPtr context_;
    std::weak_ptr<GLKViewDelegate> delegate_;
    GLKViewDrawableColorFormat colorFormat_ = GLKViewDrawableColorFormatRGBA8888;
    GLKViewDrawableDepthFormat depthFormat_ = GLKViewDrawableDepthFormatNone;
    GLKViewDrawableStencilFormat stencilFormat_ = GLKViewDrawableStencilFormatNone;
    GLKViewDrawableMultisample multisample_ = GLKViewDrawableMultisampleNone;
    bool enableSetNeedsDisplay_ = true;
    Drawable drawable_;
    GLKViewImage presented_;
    uint64_t presentCount_ = 0;
};
using GLKViewPtr = std::shared_ptr<GLKView>;
