#include "Platform/OpenGLES/EAGLContext.h"
#include "Platform/Dispatch/Dispatch.h"

#include <gtest/gtest.h>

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
        glFinish();
    });
    std::vector<uint8_t> out(4);
    auto q2 = dispatch_queue_create("gl.consumer");
    dispatch_sync(q2, [&] {
        ASSERT_TRUE(EAGLContext::setCurrentContext(consumer));
        GLuint fbo = 0;
        glGenFramebuffers(1, &fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
        ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
        glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
        glDeleteFramebuffers(1, &fbo);
        EAGLContext::setCurrentContext(nullptr);
    });
    EXPECT_EQ(out, (std::vector<uint8_t>{10, 20, 30, 255}));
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
    dispatch_sync(q2, [&] { EXPECT_FALSE(EAGLContext::setCurrentContext(ctx)); });
    dispatch_sync(q1, [&] { EXPECT_TRUE(EAGLContext::setCurrentContext(nullptr)); });
    dispatch_sync(q2, [&] {
        EXPECT_TRUE(EAGLContext::setCurrentContext(ctx));
        EAGLContext::setCurrentContext(nullptr);
    });
}

}  // namespace
