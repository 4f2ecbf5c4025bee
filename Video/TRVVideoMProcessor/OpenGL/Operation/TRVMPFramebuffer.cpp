/*
 * Creates, binds and deletes a GL framebuffer with one colour texture, or a texture alone,
 * configured by the texture options; a third constructor wraps a texture made elsewhere without
 * creating or owning anything. ownsTexture_ decides whether destroyFramebuffer deletes the
 * texture, and size and options are read as copies under the mutex. The pixel-buffer methods act
 * only once renderTarget_ is set; otherwise they do nothing or fall back to a packed row size.
 */
#include "Video/TRVVideoMProcessor/OpenGL/Operation/TRVMPFramebuffer.h"

#include "Video/TRVVideoBasic/Base/OpenGL/TRVOpenGLDevice.h"

namespace {

bool ensureContext() { return TRVOpenGLDevice::sharedOpenGLDevice().ensureGLContext(); }

}  // namespace

TRVMPFramebuffer::TRVMPFramebuffer(CGSize size, const TRVMPGLTextureOptions& textureOptions, bool onlyTexture,
                                   CVOpenGLESTextureCacheRef textureCache)
    : textureCache_(std::move(textureCache)), missingFramebuffer_(onlyTexture), size_(size),
      textureOptions_(textureOptions) {
    // A texture-only buffer records missingFramebuffer_ and gets a texture only when the context
    // can be made current; generateFramebuffer checks the context itself.
    if (onlyTexture) {
        if (ensureContext()) generateTexture();
    } else {
        generateFramebuffer();
    }
}

// ownsTexture_ stays false and framebuffer_ stays 0, so destruction leaves the wrapped texture
// alone.
TRVMPFramebuffer::TRVMPFramebuffer(CGSize size, GLuint overriddenTexture, CVOpenGLESTextureCacheRef textureCache)
    : textureCache_(std::move(textureCache)), texture_(overriddenTexture), size_(size),
      textureOptions_(TRVMPGLHelper::getDefaultTextureOptions()) {}

TRVMPFramebuffer::TRVMPFramebuffer(CGSize size, CVOpenGLESTextureCacheRef textureCache)
    : TRVMPFramebuffer(size, TRVMPGLHelper::getDefaultTextureOptions(), false, std::move(textureCache)) {}

TRVMPFramebuffer::~TRVMPFramebuffer() { destroyFramebuffer(); }

void TRVMPFramebuffer::generateTexture() {
    const auto options = textureOptions();
    // Unit 1 is left active with the new texture bound; no storage is given here, only in
    // generateFramebuffer.
    glActiveTexture(GL_TEXTURE1);
    glGenTextures(1, &texture_);
    glBindTexture(GL_TEXTURE_2D, texture_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(options.minFilter));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(options.magFilter));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, static_cast<GLint>(options.wrapS));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, static_cast<GLint>(options.wrapT));
    ownsTexture_ = true;
}

void TRVMPFramebuffer::generateFramebuffer() {
    if (!ensureContext()) return;
    // The framebuffer is bound before the texture is made, so the attachment below goes to it.
    // Width and height are truncated (1279.6 gives 1279), and the contents start undefined because
    // the data pointer is null.
    glGenFramebuffers(1, &framebuffer_);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    generateTexture();
    const auto options = textureOptions();
    const CGSize s = size();
    glBindTexture(GL_TEXTURE_2D, texture_);
    glTexImage2D(GL_TEXTURE_2D, 0, TRVMPGLHelper::storageInternalFormat(options), static_cast<GLsizei>(s.width),
                 static_cast<GLsizei>(s.height), 0, options.format, options.type, nullptr);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
    // Only the texture is unbound; the framebuffer stays bound.
    glBindTexture(GL_TEXTURE_2D, 0);
}

void TRVMPFramebuffer::destroyFramebuffer() {
    // When there is nothing to delete (a wrapped texture, or an earlier destroy), it returns
    // before any context work; without a context the handles are kept as they are.
    if (framebuffer_ == 0 && !(ownsTexture_ && texture_ != 0)) return;
    if (!ensureContext()) return;
    if (framebuffer_ != 0) glDeleteFramebuffers(1, &framebuffer_);
    framebuffer_ = 0;
    if (ownsTexture_ && texture_ != 0) glDeleteTextures(1, &texture_);
    texture_ = 0;
    ownsTexture_ = false;
}

void TRVMPFramebuffer::activateFramebuffer() {
    const CGSize s = size();
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glViewport(0, 0, static_cast<GLsizei>(s.width), static_cast<GLsizei>(s.height));
}

void TRVMPFramebuffer::lockForReading() {
    if (!renderTarget_) return;
    // The lock is counted: two locks then one unlock leave the base address locked, and the second
    // unlock unlocks it. An unlock at count 0 is ignored.
    if (readLockCount_++ == 0) CVPixelBufferLockBaseAddress(renderTarget_, 0);
}

void TRVMPFramebuffer::unlockAfterReading() {
    if (!renderTarget_ || readLockCount_ == 0) return;
    if (--readLockCount_ == 0) CVPixelBufferUnlockBaseAddress(renderTarget_, 0);
}

void TRVMPFramebuffer::restore_renderTarget() {
    // One read lock is dropped, then the texture, then the pixel buffer.
    unlockAfterReading();
    renderTexture_.reset();
    renderTarget_.reset();
}

int64_t TRVMPFramebuffer::bytesPerRow() const {
    if (renderTarget_) return static_cast<int64_t>(CVPixelBufferGetBytesPerRow(renderTarget_));
    // Without a pixel buffer, rows are taken as packed 4-byte pixels, so width 640 gives 2560.
    return static_cast<int64_t>(size().width) * 4;
}

uint8_t* TRVMPFramebuffer::byteBuffer() const {
    return renderTarget_ ? static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(renderTarget_)) : nullptr;
}

CGSize TRVMPFramebuffer::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return size_;
}

TRVMPGLTextureOptions TRVMPFramebuffer::textureOptions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return textureOptions_;
}
