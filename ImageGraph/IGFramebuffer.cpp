/*
 * Owns one GL texture and, unless made texture-only, a framebuffer with that texture as its colour
 * attachment. Both are created and deleted on the processing queue with the shared context
 * current. Locks and unlocks keep an atomic count, and the unlock that takes it from one to zero
 * hands the object to the cache that set cache_. The destructor tells that cache, so its live
 * count stays in step. readRGBA does readback on the queue, and newCGImageFromFramebufferContents
 * wraps it for other threads.
 */
#include "ImageGraph/IGFramebuffer.h"

#include <cmath>

#include "ImageGraph/IGContext.h"
#include "ImageGraph/IGFramebufferCache.h"

IGFramebuffer::IGFramebuffer(CGSize size, const IGTextureOptions& options, bool onlyTexture)
    : size_(size), options_(options), onlyTexture_(onlyTexture) {
    runSynchronouslyOnVideoProcessingQueue([&] {
        IGContext::sharedImageProcessingContext().useAsCurrentContext();
        generateTexture();
        if (!texture_) return;
        const auto w = static_cast<GLsizei>(size_.width);
        const auto h = static_cast<GLsizei>(size_.height);
        // A null data pointer only allocates storage of this size and format, and its contents are
        // undefined until drawn or uploaded.
        glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(options_.internalFormat), w, h, 0, options_.format,
                     options_.type, nullptr);
        // For a texture-only object this allocation alone decides validity; a full one must also
        // pass the completeness check below.
        valid_ = glGetError() == GL_NO_ERROR;
        if (valid_ && !onlyTexture_) {
            glGenFramebuffers(1, &framebuffer_);
            glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
            glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
            valid_ = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
        }
        glBindTexture(GL_TEXTURE_2D, 0);
    });
}

IGFramebuffer::~IGFramebuffer() {
    runSynchronouslyOnVideoProcessingQueue([&] {
        IGContext::sharedImageProcessingContext().useAsCurrentContext();
        if (framebuffer_) glDeleteFramebuffers(1, &framebuffer_);
        if (texture_) glDeleteTextures(1, &texture_);
    });
    // Runs after the GL objects are gone. Framebuffers made outside the cache have no cache_, so
    // they are not counted.
    if (cache_) cache_->framebufferDestroyed();
}

void IGFramebuffer::generateTexture() {
    // Texture unit 1 keeps the graph's input units (2 and up) undisturbed.
    glActiveTexture(GL_TEXTURE1);
    glGenTextures(1, &texture_);
    glBindTexture(GL_TEXTURE_2D, texture_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(options_.minFilter));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(options_.magFilter));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, static_cast<GLint>(options_.wrapS));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, static_cast<GLint>(options_.wrapT));
}

void IGFramebuffer::activateFramebuffer() {
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glViewport(0, 0, static_cast<GLsizei>(size_.width), static_cast<GLsizei>(size_.height));
}

void IGFramebuffer::lock() {
    if (countingDisabled_) return;
    ++referenceCount_;
}

void IGFramebuffer::unlock() {
    if (countingDisabled_) return;
    // A successful exchange leaves expected holding the count before the decrement, or 0 when
    // nothing was taken. A count of 2 drops to 1 and nothing is returned; the next unlock sees
    // expected 1 and hands the framebuffer back.
    int expected = referenceCount_.load();
    // Never below zero: an extra unlock is a caller's fault, not a reason to recycle twice.
    while (expected > 0 && !referenceCount_.compare_exchange_weak(expected, expected - 1)) {
    }
    if (expected == 1 && cache_) cache_->returnFramebufferToCache(shared_from_this());
}

// Ignores countingDisabled_, so the cache can reset a count in either mode.
void IGFramebuffer::clearAllLocks() { referenceCount_ = 0; }
void IGFramebuffer::disableReferenceCounting() { countingDisabled_ = true; }
void IGFramebuffer::enableReferenceCounting() { countingDisabled_ = false; }

std::vector<uint8_t> IGFramebuffer::readRGBA() {
    const auto w = static_cast<size_t>(size_.width);
    const auto h = static_cast<size_t>(size_.height);
    // Four bytes per pixel with no row padding: 3 by 2 pixels gives 24 bytes. A zero side returns
    // an empty vector before any GL call.
    std::vector<uint8_t> pixels(w * h * 4);
    if (pixels.empty()) return pixels;
    IGContext::sharedImageProcessingContext().useAsCurrentContext();
    GLuint readFramebuffer = framebuffer_;
    GLuint temporary = 0;
    // A texture-only object has no framebuffer to read from, so one is attached for this read and
    // deleted after it.
    if (!readFramebuffer) {
        glGenFramebuffers(1, &temporary);
        glBindFramebuffer(GL_FRAMEBUFFER, temporary);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
        readFramebuffer = temporary;
    }
    glBindFramebuffer(GL_FRAMEBUFFER, readFramebuffer);
    // Alignment 1 packs rows tightly; afterwards it is put back to 4, the GL default.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h), GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    if (temporary) glDeleteFramebuffers(1, &temporary);
    return pixels;
}

CGImageRef IGFramebuffer::newCGImageFromFramebufferContents() {
    std::vector<uint8_t> pixels;
    // Only the readback runs on the queue; the image is built on the calling thread from the
    // copied pixels.
    runSynchronouslyOnVideoProcessingQueue([&] { pixels = readRGBA(); });
    return CGImage::createWithRGBA(static_cast<size_t>(size_.width), static_cast<size_t>(size_.height),
                                   kCGImageAlphaLast, std::move(pixels));
}

void IGFramebuffer::useNearestSampling(bool nearest) const {
    // Acts on whichever texture is bound to GL_TEXTURE_2D on the active unit, so the caller binds
    // this one first.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(nearest ? GL_NEAREST : options_.minFilter));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(nearest ? GL_NEAREST : options_.magFilter));
}
