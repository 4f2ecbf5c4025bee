/*
 * Checks, on the main queue, that GLKView calls its delegate once per display with the view's
 * bounds, sizes its offscreen drawable to those bounds, and presents an image whose first row is
 * the drawable's top, which is GL's last row. It then resizes the view, zeroes its frame and
 * deletes the drawable. A second test shows that a view without a context or without a delegate
 * neither draws nor presents. Every view call runs inside dispatch_sync on the main queue, and the
 * results are read afterwards through the painter's counters and the view's presented image.
 */
#include "Platform/GLKit/GLKView.h"
#include "Platform/Dispatch/Dispatch.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

// Clears the drawable to blue and paints the top row (GL's last row) red.
struct TopRowPainter : GLKViewDelegate {
    // Atomic because it is written inside the main-queue block and read by the test thread after
    // dispatch_sync returns.
    std::atomic<int> draws{0};
    CGRect lastRect{};
    void glkView(GLKView& view, const CGRect& rect) override {
        ++draws;
        lastRect = rect;
        const auto w = static_cast<GLsizei>(view.drawableWidth());
        const auto h = static_cast<GLsizei>(view.drawableHeight());
        // The scissor test is turned off first so the blue clear covers the whole drawable,
        // whatever scissor state was left on before.
        glDisable(GL_SCISSOR_TEST);
        glClearColor(0, 0, 1, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        glEnable(GL_SCISSOR_TEST);
        // GL rows count up from the bottom, so y = h - 1 is the picture's top row. For the 4 x 3
        // drawable this is the one-pixel strip at y = 2, 4 pixels wide.
        glScissor(0, h - 1, w, 1);
        glClearColor(1, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        // Turned off again so that later GL clears are not clipped to this one row.
        glDisable(GL_SCISSOR_TEST);
    }
};

TEST(GLKView, DrawsIntoAnOffscreenDrawableOfItsBoundsAndPresentsTopRowFirst) {
    auto painter = std::make_shared<TopRowPainter>();
    std::shared_ptr<GLKView> view;
    dispatch_sync(dispatch_get_main_queue(), [&] {
        auto context = EAGLContext::create(kEAGLRenderingAPIOpenGLES3);
        ASSERT_TRUE(context);
        view = std::make_shared<GLKView>(CGRectMake(0, 0, 4, 3), context);
        view->setDelegate(painter);
        view->display();
    });
    ASSERT_TRUE(view);
    EXPECT_EQ(painter->draws.load(), 1);
    EXPECT_EQ(painter->lastRect, CGRectMake(0, 0, 4, 3));
    // The presented image stores its top row first, so pixel(x, 0) is the red strip painted at GL
    // y = 2 and pixel(x, 2) is the blue at GL y = 0. Channel 0 is red and channel 2 is blue.
    auto image = view->presentedImage();
    ASSERT_EQ(image.width, 4);
    ASSERT_EQ(image.height, 3);
    for (int x = 0; x < 4; ++x) {
        EXPECT_EQ(image.pixel(x, 0)[0], 255);  // top row red
        EXPECT_EQ(image.pixel(x, 0)[2], 0);
        EXPECT_EQ(image.pixel(x, 2)[0], 0);  // bottom row blue
        EXPECT_EQ(image.pixel(x, 2)[2], 255);
    }

    // A new size makes a new drawable; zero bounds draw nothing.
    dispatch_sync(dispatch_get_main_queue(), [&] {
        view->setFrame(CGRectMake(0, 0, 2, 5));
        view->display();
        EXPECT_EQ(view->drawableWidth(), 2);
        EXPECT_EQ(view->drawableHeight(), 5);
        view->setFrame(CGRectZero);
        view->display();
    });
    // The 2 x 5 display adds one draw and one present. The zero-frame display adds neither, so the
    // last presented image keeps height 5.
    EXPECT_EQ(painter->draws.load(), 2);
    EXPECT_EQ(view->presentCount(), 2u);
    EXPECT_EQ(view->presentedImage().height, 5);

    dispatch_sync(dispatch_get_main_queue(), [&] {
        view->deleteDrawable();
        EXPECT_EQ(view->drawableWidth(), 0);
        view.reset();
        EAGLContext::setCurrentContext(nullptr);
    });
}

TEST(GLKView, DisplayDoesNothingWithoutContextOrDelegate) {
    auto painter = std::make_shared<TopRowPainter>();
    dispatch_sync(dispatch_get_main_queue(), [&] {
        GLKView noContext(CGRectMake(0, 0, 2, 2), nullptr);
        noContext.setDelegate(painter);
        noContext.display();
        GLKView noDelegate(CGRectMake(0, 0, 2, 2), EAGLContext::create(kEAGLRenderingAPIOpenGLES2));
        noDelegate.display();
        // The no-context view shares the painter, whose count of 0 is checked below after the
        // block has finished.
        EXPECT_EQ(noDelegate.presentCount(), 0u);
        EAGLContext::setCurrentContext(nullptr);
    });
    EXPECT_EQ(painter->draws.load(), 0);
}

}  // namespace
