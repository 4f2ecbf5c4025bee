/*
 * Keeps one process-wide BGRA pixel buffer sized to the last picture given and fills it either by
 * a direct copy from a Metal texture or by reading the bound GL framebuffer, then swapping
 * channels and flipping rows. Both paths drop the buffer when the size changes and let
 * ensureBuffer remake it lazily. Callers can then read screenPixelBuffer, width, height and
 * bytesPerRow.
 */
#include "Video/TRVVideoRender/TRVRenderTestManager.h"

#include <libyuv/convert_argb.h>

#include <vector>

#include "Platform/CoreFoundation/Immortal.h"
#include "Platform/Foundation/NSLog.h"

TRVRenderTestManager& TRVRenderTestManager::sharedRenderTestManager() {
    static const Immortal<TRVRenderTestManager> instance;
    return *instance;
}

bool TRVRenderTestManager::ensureBuffer(bool openGLESCompatibility) {
    if (screenPixelBuffer_) return true;
    CVPixelBufferAttributes attributes;
    attributes.ioSurfaceBacked = true;
    // Only the GL path asks for GLES compatibility; the flag counts only when a buffer is made,
    // since an existing buffer returns at once.
    attributes.openGLESCompatibility = openGLESCompatibility;
    const CVReturn status = CVPixelBufferCreate(static_cast<size_t>(width_), static_cast<size_t>(height_),
                                                kCVPixelFormatType_32BGRA, &attributes, &screenPixelBuffer_);
    if (status != kCVReturnSuccess) {
        NSLog("%d", status);
        screenPixelBuffer_.reset();
        return false;
    }
    // The row stride can exceed width*4 because of padding; both copies must write with this
    // stride, not the picture's.
    bytesPerRow_ = CVPixelBufferGetBytesPerRow(screenPixelBuffer_);
    return true;
}

void TRVRenderTestManager::renderScreenPixelBufferForTexture(const std::shared_ptr<MTLTexture>& texture) {
    if (!texture) return;
    const auto w = static_cast<int64_t>(texture->width());
    const auto h = static_cast<int64_t>(texture->height());
    if (w != width_ || h != height_) {
        width_ = w;
        height_ = h;
        screenPixelBuffer_.reset();
    }
    if (!ensureBuffer(false)) return;
    CVPixelBufferLockBaseAddress(screenPixelBuffer_, 0);
    if (w >= width_ && h >= height_) {
        texture->getBytes(CVPixelBufferGetBaseAddress(screenPixelBuffer_), bytesPerRow_,
                          MTLRegionMake2D(0, 0, static_cast<size_t>(width_), static_cast<size_t>(height_)), 0);
    } else {
        NSLog("Texture size not equal to screenPixelBuffer");
    }
    CVPixelBufferUnlockBaseAddress(screenPixelBuffer_, 0);
}

void TRVRenderTestManager::renderScreenPixelBufferForTexture(GLuint texture, int64_t width, int64_t height) {
    if (width != width_ || height != height_) {
        width_ = width;
        height_ = height;
        screenPixelBuffer_.reset();
    }
    if (!ensureBuffer(true)) return;
    const auto w = static_cast<int>(width_);
    const auto h = static_cast<int>(height_);
    // RGBA rows from the framebuffer's origin (its bottom row first), stored as BGRA top row first.
    std::vector<uint8_t> rgba(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    glBindTexture(GL_TEXTURE_2D, texture);
    // With 4-byte pixels, an alignment of 4 adds no row padding, so a 100x50 read fills exactly
    // the 20000 bytes of the vector.
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    CVPixelBufferLockBaseAddress(screenPixelBuffer_, 0);
    // In libyuv naming ABGR is R,G,B,A in memory and ARGB is B,G,R,A, so this swaps red and blue;
    // the negative height flips the picture vertically so the framebuffer's bottom row ends up
    // last.
    libyuv::ABGRToARGB(rgba.data(), w * 4, static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(screenPixelBuffer_)),
                       static_cast<int>(bytesPerRow_), w, -h);
    CVPixelBufferUnlockBaseAddress(screenPixelBuffer_, 0);
}
