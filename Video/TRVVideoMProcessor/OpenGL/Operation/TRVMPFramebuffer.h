#pragma once
// A framebuffer with a colour texture (or a texture alone) in the processing context, for callers
// outside the processing graph. There is no zero-copy texture upload here, so the texture always
// has GL storage of its own and no pixel buffer behind it.

#include <GLES3/gl3.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/CoreVideo/CVOpenGLESTextureCache.h"
#include "Platform/CoreVideo/CVPixelBuffer.h"
#include "Video/TRVVideoBasic/Base/OpenGL/TRVMPGLHelper.h"

class TRVMPFramebuffer {
public:
    TRVMPFramebuffer(CGSize size, const TRVMPGLTextureOptions& textureOptions, bool onlyTexture,
                     CVOpenGLESTextureCacheRef textureCache);
    // Over an existing texture; makes no GL object.
    TRVMPFramebuffer(CGSize size, GLuint overriddenTexture, CVOpenGLESTextureCacheRef textureCache);
    // Default options, with a framebuffer.
    TRVMPFramebuffer(CGSize size, CVOpenGLESTextureCacheRef textureCache);
    ~TRVMPFramebuffer();
    TRVMPFramebuffer(const TRVMPFramebuffer&) = delete;
    TRVMPFramebuffer& operator=(const TRVMPFramebuffer&) = delete;

    void generateTexture();
    void generateFramebuffer();
    void destroyFramebuffer();
    // Binds the framebuffer with the viewport over the whole size.
    void activateFramebuffer();
    // Counted read lock of the pixel buffer (only with fast upload, never available here).
    void lockForReading();
    void unlockAfterReading();
    void restore_renderTarget();
    int64_t bytesPerRow() const;
    // The pixel buffer's bytes between the read locks; null without fast upload.
    uint8_t* byteBuffer() const;

    CGSize size() const;
    TRVMPGLTextureOptions textureOptions() const;
    GLuint texture() const { return texture_; }
    GLuint framebuffer() const { return framebuffer_; }
    bool missingFramebuffer() const { return missingFramebuffer_; }
    const CVPixelBufferRef& pixelBuffer() const { return renderTarget_; }

private:
    CVPixelBufferRef renderTarget_;
    CVOpenGLESTextureRef renderTexture_;
    uint64_t readLockCount_ = 0;
    CVOpenGLESTextureCacheRef textureCache_;
    bool missingFramebuffer_ = false;
    GLuint texture_ = 0;
    GLuint framebuffer_ = 0;
    mutable std::mutex mutex_;  // guards size_ and textureOptions_
    CGSize size_{};
    TRVMPGLTextureOptions textureOptions_;
    bool ownsTexture_ = false;
};
