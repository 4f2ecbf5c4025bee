#include "Video/TRVVideoMProcessor/OpenGL/Operation/TRVGLEncodeOperation.h"

#include <GLES2/gl2ext.h>
#include <libyuv/convert_argb.h>

#include <cstring>

#include "Platform/Foundation/NSLog.h"
#include "Video/TRVVideoBasic/Base/OpenGL/TRVDefaultShader.h"
#include "Video/TRVVideoBasic/Base/OpenGL/TRVOpenGLDevice.h"
#include "Video/TRVVideoMProcessor/OpenGL/Operation/TRVGLCoordinates.h"

namespace {

bool ensureContext() { return TRVOpenGLDevice::sharedOpenGLDevice().ensureGLContext(); }

}  // namespace

TRVGLEncodeOperation::TRVGLEncodeOperation()
    : shader_(std::make_unique<TRVDefaultShader>()), textureOptions_(TRVMPGLHelper::getDefaultTextureOptions()) {}

TRVGLEncodeOperation::~TRVGLEncodeOperation() {
    freeFBO();
    TRVOpenGLDevice::ensureMadeGLContext();
    shader_.reset();
}

void TRVGLEncodeOperation::createFBO() {
    if (!ensureContext() || width_ <= 0 || height_ <= 0) return;
    frameBuffer_ = TRVMPGLHelper::generateFrameBuffer();
    glBindFramebuffer(GL_FRAMEBUFFER, frameBuffer_);
    frameBufferTexture_ = TRVMPGLHelper::generateTexture(textureOptions_);
    glBindTexture(GL_TEXTURE_2D, frameBufferTexture_);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width_, height_, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, frameBufferTexture_, 0);
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    glBindTexture(GL_TEXTURE_2D, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        NSLog("failed to make complete framebuffer object %x", status);
        freeFBO();
        return;
    }

    CVPixelBufferAttributes attributes;
    attributes.pixelFormatType = kCVPixelFormatType_32BGRA;
    attributes.width = static_cast<size_t>(width_);
    attributes.height = static_cast<size_t>(height_);
    attributes.ioSurfaceBacked = true;
    attributes.openGLESCompatibility = true;
    CVPixelBufferPoolAttributes poolAttributes;
    poolAttributes.maximumBufferAge = std::chrono::seconds(0);  // idle buffers wait for the next frame
    if (CVPixelBufferPoolCreate(&poolAttributes, &attributes, &pool_) != kCVReturnSuccess) {
        NSLog("FBO size: %d, %d", width_, height_);
        pool_.reset();
    }
}

void TRVGLEncodeOperation::freeFBO() {
    if ((frameBuffer_ != 0 || frameBufferTexture_ != 0) && ensureContext()) {
        if (frameBuffer_ != 0) glDeleteFramebuffers(1, &frameBuffer_);
        if (frameBufferTexture_ != 0) glDeleteTextures(1, &frameBufferTexture_);
    }
    frameBuffer_ = 0;
    frameBufferTexture_ = 0;
    renderTarget_.reset();
    // Buffers still held by receivers stay valid; they are freed when released.
    pool_.reset();
}

bool TRVGLEncodeOperation::takePixelBuffer() {
    if (!ensureContext()) return false;
    if (frameBuffer_ == 0) {
        freeFBO();
        createFBO();
    }
    if (frameBuffer_ == 0 || !pool_) return false;
    CVPixelBufferPoolAuxAttributes aux;
    aux.allocationThreshold = kMaximumPixelBuffers;
    CVPixelBufferRef buffer;
    const CVReturn status = CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(pool_, &aux, &buffer);
    if (status != kCVReturnSuccess) {
        if (droppedFrames_++ % 100 == 0) {
            NSLog("encode pixel buffers all in use (%d); frame dropped", static_cast<int>(status));
        }
        return false;
    }
    renderTarget_ = std::move(buffer);
    return true;
}

bool TRVGLEncodeOperation::useFBO() {
    if (!takePixelBuffer()) return false;
    glBindFramebuffer(GL_FRAMEBUFFER, frameBuffer_);
    glViewport(0, 0, width_, height_);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    return true;
}

GLuint TRVGLEncodeOperation::framebufferHolding(const TRVTexture& texture) {
    if (texture.glFrameBuffer() == 0 || texture.glTexture() == 0) return 0;
    glBindFramebuffer(GL_READ_FRAMEBUFFER, texture.glFrameBuffer());
    GLint type = GL_NONE;
    GLint name = 0;
    glGetFramebufferAttachmentParameteriv(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                          GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, &type);
    if (type == GL_TEXTURE) {
        glGetFramebufferAttachmentParameteriv(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                              GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &name);
    }
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    return (type == GL_TEXTURE && static_cast<GLuint>(name) == texture.glTexture()) ? texture.glFrameBuffer() : 0;
}

bool TRVGLEncodeOperation::readBack(const CVPixelBufferRef& pixelBuffer, GLuint source) const {
    if (CVPixelBufferLockBaseAddress(pixelBuffer, 0) != kCVReturnSuccess) return false;
    auto* base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(pixelBuffer));
    const size_t bytesPerRow = CVPixelBufferGetBytesPerRow(pixelBuffer);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, source);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glPixelStorei(GL_PACK_ROW_LENGTH, static_cast<GLint>(bytesPerRow / 4));
    while (glGetError() != GL_NO_ERROR) {
    }
    // Row 0 of the framebuffer is the picture's top row, as in the buffer.
    glReadPixels(0, 0, width_, height_, GL_BGRA_EXT, GL_UNSIGNED_BYTE, base);
    bool ok = glGetError() == GL_NO_ERROR;
    if (!ok) {
        // Without BGRA read-back: read RGBA and swap red and blue in place.
        glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, base);
        ok = glGetError() == GL_NO_ERROR &&
             libyuv::ABGRToARGB(base, static_cast<int>(bytesPerRow), base, static_cast<int>(bytesPerRow), width_,
                                height_) == 0;
    }
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    CVPixelBufferUnlockBaseAddress(pixelBuffer, 0);
    return ok;
}

void TRVGLEncodeOperation::newTextureAvailable(const TRVTexture& texture, int64_t /*fromSourceIndex*/) {
    const CGSize size = texture.glSize();
    if (static_cast<double>(width_) != size.width || static_cast<double>(height_) != size.height) {
        width_ = static_cast<int32_t>(size.width);
        height_ = static_cast<int32_t>(size.height);
        freeFBO();
        createFBO();
    }
    if (!ensureContext()) return;
    // A picture that already sits in a framebuffer of the graph (the head's, a mirror's or a
    // watermark's) is read from there; drawing it again would give the same pixels.
    GLuint source = framebufferHolding(texture);
    if (source != 0) {
        if (!takePixelBuffer()) return;
    } else {
        if (!useFBO()) return;
        shader_->applyShadingRGBForVertexCoordinates(TRVGLCoordinates::vertexCoordinates,
                                                     TRVGLCoordinates::textureCoordinates_Rotation180,
                                                     texture.glTexture());
        source = frameBuffer_;
    }
    const bool complete = readBack(renderTarget_, source);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    CVPixelBufferRef output = std::move(renderTarget_);
    if (!complete) return;
    if (auto receiver = delegate_.lock()) receiver->trvEncodeOperation(output, texture.frameTime());
}
