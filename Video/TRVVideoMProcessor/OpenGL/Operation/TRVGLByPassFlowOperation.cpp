/*
 * Fans one OpenGL texture out to two kinds of targets: a target at index 0 gets a private copy,
 * and every other target gets the incoming texture itself. The copy is written into a render
 * target from copies_, by a framebuffer blit on an OpenGL ES 3 context or else by a draw with the
 * default shader. The read framebuffer and the copy targets are rebuilt whenever the input size
 * changes, and the shared context is made current before GL work.
 */
#include "Video/TRVVideoMProcessor/OpenGL/Operation/TRVGLByPassFlowOperation.h"

#include "Video/TRVVideoBasic/Base/OpenGL/TRVDefaultShader.h"
#include "Video/TRVVideoBasic/Base/OpenGL/TRVMPGLHelper.h"
#include "Video/TRVVideoBasic/Base/OpenGL/TRVOpenGLDevice.h"
#include "Video/TRVVideoMProcessor/OpenGL/Operation/TRVGLCoordinates.h"

namespace {

bool hasFramebufferBlit() {
    const auto& context = TRVOpenGLDevice::sharedOpenGLDevice().context();
    // Blit and glDrawBuffers need OpenGL ES 3; older contexts take the shader path.
    return context && context->API() >= kEAGLRenderingAPIOpenGLES3;
}

}  // namespace

TRVGLByPassFlowOperation::TRVGLByPassFlowOperation() = default;

TRVGLByPassFlowOperation::~TRVGLByPassFlowOperation() {
    freeFBO();
    // GL objects are deleted only while a context is current.
    if (shader_ && TRVOpenGLDevice::sharedOpenGLDevice().ensureGLContext()) shader_.reset();
}

void TRVGLByPassFlowOperation::createFBO() {
    if (!TRVOpenGLDevice::sharedOpenGLDevice().ensureGLContext()) return;
    frameBuffer_ = TRVMPGLHelper::generateFrameBuffer();
}

void TRVGLByPassFlowOperation::freeFBO() {
    if (frameBuffer_ != 0 && TRVOpenGLDevice::sharedOpenGLDevice().ensureGLContext()) {
        glDeleteFramebuffers(1, &frameBuffer_);
    }
    frameBuffer_ = 0;
    copies_.freeFBORender();
}

bool TRVGLByPassFlowOperation::copyInput(const TRVTexture& texture) {
    // Sized to the input, so the copy matches it pixel for pixel.
    if (!copies_.useFBORender(CGSizeMake(width_, height_), false)) return false;
    if (hasFramebufferBlit()) {
        // The input is attached to the operation's own framebuffer for reading, and the copy
        // target is bound for drawing.
        glBindFramebuffer(GL_READ_FRAMEBUFFER, frameBuffer_);
        glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture.glTexture(), 0);
        glReadBuffer(GL_COLOR_ATTACHMENT0);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, copies_.frameBuffer());
        const GLenum drawBuffers[] = {GL_COLOR_ATTACHMENT0};
        glDrawBuffers(1, drawBuffers);
        glBlitFramebuffer(0, 0, width_, height_, 0, 0, width_, height_, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        // Detaching afterwards keeps the read framebuffer from holding on to the input texture.
        glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    } else {
        if (!shader_) shader_ = std::make_unique<TRVDefaultShader>();
        shader_->applyShadingRGBForVertexCoordinates(TRVGLCoordinates::vertexCoordinates,
                                                     TRVGLCoordinates::textureCoordinates_Rotation180,
                                                     texture.glTexture());
    }
    // Leaves the default framebuffer bound for the next step.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return true;
}

void TRVGLByPassFlowOperation::newTextureAvailable(const TRVTexture& texture, int64_t /*fromSourceIndex*/) {
    const CGSize size = texture.glSize();
    // A 1280x720 input followed by a 720x1280 one rebuilds the framebuffer and frees the copies.
    if (static_cast<double>(width_) != size.width || static_cast<double>(height_) != size.height) {
        width_ = static_cast<int32_t>(size.width);
        height_ = static_cast<int32_t>(size.height);
        freeFBO();
        createFBO();
    }
    if (!TRVOpenGLDevice::sharedOpenGLDevice().ensureGLContext()) return;

    // Without a free copy the preview branch skips this frame; the encode branch still runs.
    const bool copied = previewOn_ && frameBuffer_ != 0 && copyInput(texture);
    const TRVTexture copy = copied ? TRVTexture::initWithFarmeBuffer(texture.glFrameBuffer(),
                                                                     copies_.frameBufferTexture(), size,
                                                                     texture.frameTime(), copies_.hold())
                                   : TRVTexture();

    // Index 0 marks the preview target, which only ever receives the copy; encode targets receive
    // the input under their own index.
    const auto targets = targetContainer()->targets();
    for (const auto& record : *targets) {
        auto consumer = record.value();
        if (!consumer) continue;
        if (record.indexAtTarget() == 0) {
            if (copied) consumer->newTextureAvailable(copy, 0);
        } else if (encodeOn_) {
            consumer->newTextureAvailable(texture, record.indexAtTarget());
        }
    }
}
