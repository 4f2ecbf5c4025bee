/*
 * Tests the GL context wrapper with contexts used on dispatch queues. A texture made in one
 * context of a sharegroup must be readable through another, and a context may be current on only
 * one thread at a time. The exit gate must let GL work in progress finish before EGL's exit
 * handler, while later gated work and context calls are kept away from EGL.
 */
#include "Platform/OpenGLES/EAGLContext.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/OpenGLES/EAGLExitGate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

TEST(EAGLContext, SharedTextureIsReadableFromAnotherContextOnAnotherQueue) {
    auto group = std::make_shared<EAGLSharegroup>();
    auto producer = EAGLContext::create(kEAGLRenderingAPIOpenGLES3, group);
    auto consumer = EAGLContext::create(kEAGLRenderingAPIOpenGLES3, group);
    ASSERT_TRUE(producer && consumer);
    EXPECT_EQ(producer->sharegroup(), consumer->sharegroup());

    GLuint tex = 0;
    auto q1 = dispatch_queue_create("gl.producer");
    dispatch_sync(q1, [&] {
        ASSERT_TRUE(EAGLContext::setCurrentContext(producer));
        EXPECT_EQ(EAGLContext::currentContext(), producer);
        const uint8_t pixel[4] = {10, 20, 30, 255};
        glGenTextures(1, &tex);
        glBindTexture(GL_TEXTURE_2D, tex);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
        // glFinish completes the upload before the other queue reads the texture.
        glFinish();
    });
    std::vector<uint8_t> out(4);
    auto q2 = dispatch_queue_create("gl.consumer");
    dispatch_sync(q2, [&] {
        ASSERT_TRUE(EAGLContext::setCurrentContext(consumer));
        GLuint fbo = 0;
        glGenFramebuffers(1, &fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        // Attaching the shared texture to a framebuffer lets glReadPixels fetch its one pixel.
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
        ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
        glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
        glDeleteFramebuffers(1, &fbo);
        EAGLContext::setCurrentContext(nullptr);
    });
    EXPECT_EQ(out, (std::vector<uint8_t>{10, 20, 30, 255}));
    // The texture is deleted on the producer's queue, whose thread still has the producer current.
    dispatch_sync(q1, [&] {
        glDeleteTextures(1, &tex);
        EAGLContext::setCurrentContext(nullptr);
        EXPECT_EQ(EAGLContext::currentContext(), nullptr);
    });
}

TEST(EAGLContext, CurrentOnOneThreadAtATime) {
    auto ctx = EAGLContext::create(kEAGLRenderingAPIOpenGLES2);
    ASSERT_TRUE(ctx);
    auto q1 = dispatch_queue_create("gl.a");
    auto q2 = dispatch_queue_create("gl.b");
    dispatch_sync(q1, [&] { EXPECT_TRUE(EAGLContext::setCurrentContext(ctx)); });
    // Refused while q1's thread holds the context; accepted once that thread releases it.
    dispatch_sync(q2, [&] { EXPECT_FALSE(EAGLContext::setCurrentContext(ctx)); });
    dispatch_sync(q1, [&] { EXPECT_TRUE(EAGLContext::setCurrentContext(nullptr)); });
    dispatch_sync(q2, [&] {
        EXPECT_TRUE(EAGLContext::setCurrentContext(ctx));
        EAGLContext::setCurrentContext(nullptr);
    });
}

// EGL tears itself down in an exit handler while a queue thread may still draw. The GL work in
// progress ends before that handler runs; after it nothing reaches EGL, and gated work that comes
// later neither runs nor releases what it holds.
TEST(EAGLExitGate, ExitWaitsForGLInProgressAndLetsNothingReachEGLAfter) {
    // The threadsafe style re-runs the test binary for the child, so the child exits without
    // threads inherited from the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using ::testing::AllOf;
    using ::testing::HasSubstr;
    using ::testing::Not;
    // The output must show block done before egl refused, and the late block must neither run nor
    // release its capture.
    EXPECT_EXIT(
        {
            // Made first, so that they are destroyed after every handler below has run.
            static const auto queue = dispatch_queue_create("gl.exit");
            static const auto exiting = dispatch_semaphore_create(0);
            static const auto started = dispatch_semaphore_create(0);
            // Registered before EGL is initialised, as EGL's own handler is: it runs after the gate's.
            std::atexit([] {
                // The capture's deleter prints released, so the output shows whether the gate
                // frees what a refused block holds.
                auto late = EAGLExitGate::gated([held = std::shared_ptr<void>(nullptr, [](void*) {
                                                     std::fputs("released\n", stderr);
                                                 })] { std::fputs("ran after exit\n", stderr); });
                dispatch_async(queue, std::move(late));
                // Flushes the queue: had the gate let the late block run, its output would appear
                // before the check below.
                dispatch_sync(queue, [] {});
                // Every entry point must refuse once the gate is closed: no new context, no
                // current context, and even clearing the current context fails.
                const bool refused = !EAGLContext::create(kEAGLRenderingAPIOpenGLES2) &&
                                     !EAGLContext::currentContext() && !EAGLContext::setCurrentContext(nullptr);
                std::fputs(refused && EAGLExitGate::closed() ? "egl refused\n" : "egl reached\n", stderr);
            });
            auto context = EAGLContext::create(kEAGLRenderingAPIOpenGLES2);
            if (!context) std::exit(3);
            std::atexit([] { dispatch_semaphore_signal(exiting); });  // runs first
            dispatch_async(queue, EAGLExitGate::gated([context] {
                // Tells the main thread that the block has started before it calls exit.
                dispatch_semaphore_signal(started);
                // Waits for the first exit handler, so the GL calls below happen while exit is in
                // progress.
                dispatch_semaphore_wait(exiting, DISPATCH_TIME_FOREVER);
                const bool current = EAGLContext::setCurrentContext(context);
                GLuint texture = 0;
                glGenTextures(1, &texture);
                glDeleteTextures(1, &texture);
                glFinish();
                // Success needs both the context made current and a nonzero texture name.
                std::fputs(current && texture != 0 ? "block done\n" : "block failed\n", stderr);
            }));
            dispatch_semaphore_wait(started, DISPATCH_TIME_FOREVER);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        AllOf(HasSubstr("block done\negl refused\n"), Not(HasSubstr("ran after exit")), Not(HasSubstr("released"))));
}

}  // namespace
