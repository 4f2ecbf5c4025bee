/*
 * Keeps one or more framebuffer-and-texture targets of one size and picks, for each frame, one
 * that no receiver holds. In a pool, each target carries a shared counter as its hold; a receiver
 * keeping a copy of it marks the target busy, and the least recently used free target is chosen.
 * Targets dropped by a size change or a free while still held move to a retired list and are
 * deleted once their holds are let go, which every useFBORender checks.
 */
#include "Video/TRVVideoMProcessor/OpenGL/Operation/TRVGLFBORender.h"

#include <GLES2/gl2ext.h>

#include "Platform/Foundation/NSLog.h"
#include "Video/TRVVideoBasic/Base/OpenGL/TRVMPGLHelper.h"
#include "Video/TRVVideoBasic/Base/OpenGL/TRVOpenGLDevice.h"

namespace {

bool ensureContext() { return TRVOpenGLDevice::sharedOpenGLDevice().ensureGLContext(); }

// BGRA storage: the encode picture is read back in that byte order without a conversion.
constexpr GLenum kStorageFormat = GL_BGRA_EXT;

// The target keeps one reference itself, so a count above one means a receiver still has the hold;
// a null hold, as in a single-target render, is never held.
bool isHeld(const std::shared_ptr<int>& hold) { return hold && hold.use_count() > 1; }

}  // namespace

// A maximum of 0 is taken as 1.
TRVGLFBORender::TRVGLFBORender(size_t maximumTargets) : maximumTargets_(maximumTargets < 1 ? 1 : maximumTargets) {}

TRVGLFBORender::~TRVGLFBORender() {
    freeFBORender();
    // Retired targets left at destruction are deleted here, held or not.
    if (!retired_.empty() && ensureContext()) {
        for (auto& target : retired_) deleteTarget(target);
    }
    retired_.clear();
}

TRVGLFBORender::Target TRVGLFBORender::makeTarget() const {
    Target target;
    target.frameBuffer = TRVMPGLHelper::generateFrameBuffer();
    glBindFramebuffer(GL_FRAMEBUFFER, target.frameBuffer);
    target.texture = TRVMPGLHelper::generateTexture(TRVMPGLHelper::getDefaultTextureOptions());
    glBindTexture(GL_TEXTURE_2D, target.texture);
    glTexImage2D(GL_TEXTURE_2D, 0, kStorageFormat, width_, height_, 0, kStorageFormat, GL_UNSIGNED_BYTE, nullptr);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target.texture, 0);
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    glBindTexture(GL_TEXTURE_2D, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // On an incomplete framebuffer both names are deleted and zeroed, which callers read as
    // failure.
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        NSLog("failed to make complete framebuffer object %x", status);
        deleteTarget(target);
        return target;
    }
    // Only a pooled render hands out holds.
    if (maximumTargets_ > 1) target.hold = std::make_shared<int>(0);
    return target;
}

void TRVGLFBORender::deleteTarget(Target& target) {
    if (target.frameBuffer != 0) glDeleteFramebuffers(1, &target.frameBuffer);
    if (target.texture != 0) glDeleteTextures(1, &target.texture);
    target.frameBuffer = 0;
    target.texture = 0;
}

void TRVGLFBORender::createFBORender() {
    if (!ensureContext()) return;
    Target target = makeTarget();
    // A failure leaves no target; pickTarget tries again on the next use.
    if (target.frameBuffer == 0) {
        freeFBORender();
        return;
    }
    targets_.push_back(std::move(target));
    lastUse_.push_back(0);
}

void TRVGLFBORender::freeFBORender() {
    current_ = -1;
    if (targets_.empty()) return;
    // Without a context the lists are cleared without any GL delete.
    if (!ensureContext()) {
        targets_.clear();
        lastUse_.clear();
        return;
    }
    for (auto& target : targets_) {
        if (isHeld(target.hold)) {
            retired_.push_back(std::move(target));
        } else {
            deleteTarget(target);
        }
    }
    targets_.clear();
    lastUse_.clear();
}

void TRVGLFBORender::resetFBORender() {
    if (width_ == 0 || height_ == 0) return;
    freeFBORender();
    createFBORender();
}

void TRVGLFBORender::sweepRetired() {
    for (auto it = retired_.begin(); it != retired_.end();) {
        if (isHeld(it->hold)) {
            ++it;
        } else {
            deleteTarget(*it);
            it = retired_.erase(it);
        }
    }
}

long TRVGLFBORender::pickTarget() {
    if (targets_.empty()) createFBORender();
    if (targets_.empty()) return -1;
    // A single-target render reuses index 0 on every frame.
    if (maximumTargets_ == 1) return 0;
    long best = -1;
    // Least recently used free target: with lastUse {5, 3, 7} and target 1 held, index 0 (5) wins
    // over index 2 (7).
    for (size_t i = 0; i < targets_.size(); ++i) {
        if (isHeld(targets_[i].hold)) continue;
        if (best < 0 || lastUse_[i] < lastUse_[static_cast<size_t>(best)]) best = static_cast<long>(i);
    }
    if (best >= 0) return best;
    // With every target held and the maximum reached, the frame gets no target and is not drawn.
    if (targets_.size() >= maximumTargets_) return -1;
    Target target = makeTarget();
    if (target.frameBuffer == 0) return -1;
    targets_.push_back(std::move(target));
    lastUse_.push_back(0);
    return static_cast<long>(targets_.size() - 1);
}

bool TRVGLFBORender::useFBORender(CGSize size, bool clear) {
    if (static_cast<double>(width_) != size.width || static_cast<double>(height_) != size.height) {
        width_ = static_cast<int32_t>(size.width);
        height_ = static_cast<int32_t>(size.height);
        // A positive new size remakes one target; a zero size frees them all, and the pick below
        // is then skipped.
        if (width_ > 0 && height_ > 0) {
            resetFBORender();
        } else {
            freeFBORender();
        }
    }
    if (!ensureContext()) return false;
    // Retired targets that have been released are deleted before the new pick.
    sweepRetired();
    current_ = (width_ > 0 && height_ > 0) ? pickTarget() : -1;
    if (current_ < 0) return false;
    // Stamps the pick with a rising counter for the least-recently-used choice.
    lastUse_[static_cast<size_t>(current_)] = ++useCount_;
    glBindFramebuffer(GL_FRAMEBUFFER, targets_[static_cast<size_t>(current_)].frameBuffer);
    glViewport(0, 0, width_, height_);
    if (clear) {
        glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    }
    return true;
}

GLuint TRVGLFBORender::frameBuffer() const {
    // After a failed useFBORender current_ is -1, so these accessors give 0 and a null hold.
    return current_ < 0 ? 0 : targets_[static_cast<size_t>(current_)].frameBuffer;
}

GLuint TRVGLFBORender::frameBufferTexture() const {
    return current_ < 0 ? 0 : targets_[static_cast<size_t>(current_)].texture;
}

std::shared_ptr<void> TRVGLFBORender::hold() const {
    return current_ < 0 ? nullptr : targets_[static_cast<size_t>(current_)].hold;
}
