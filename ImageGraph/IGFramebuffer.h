#pragma once
// A texture, with a framebuffer around it unless texture-only, handed between graph nodes.
//
// Locks count the nodes that still read or write it; when the count falls to zero the
// framebuffer goes back to the cache it came from, for the next fetch of the same size and
// options. A framebuffer with counting disabled (a still picture's) is never returned: it lives
// as long as someone holds it. GL work happens on the processing queue.

#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/CoreGraphics/CGImage.h"

struct IGTextureOptions {
    GLenum minFilter = GL_LINEAR;
    GLenum magFilter = GL_LINEAR;
    GLenum wrapS = GL_CLAMP_TO_EDGE;
    GLenum wrapT = GL_CLAMP_TO_EDGE;
    // RGBA storage: the BGRA extension asks for matching internal and external formats here.
    GLenum internalFormat = GL_RGBA;
    GLenum format = GL_RGBA;
    GLenum type = GL_UNSIGNED_BYTE;
    bool operator==(const IGTextureOptions&) const = default;
};

class IGFramebufferCache;

class IGFramebuffer : public std::enable_shared_from_this<IGFramebuffer> {
public:
    // Made by the cache (or directly for a picture) on the processing queue.
    IGFramebuffer(CGSize size, const IGTextureOptions& options, bool onlyTexture);
    ~IGFramebuffer();
    IGFramebuffer(const IGFramebuffer&) = delete;
    IGFramebuffer& operator=(const IGFramebuffer&) = delete;

    CGSize size() const { return size_; }
    const IGTextureOptions& textureOptions() const { return options_; }
    bool missingFramebuffer() const { return onlyTexture_; }
    GLuint texture() const { return texture_; }
    GLuint framebuffer() const { return framebuffer_; }
    // False when GL could not make the texture or a complete framebuffer.
    bool valid() const { return valid_; }

    // Binds the framebuffer and sets the viewport to its whole size.
    void activateFramebuffer();
    // With this texture bound: nearest sampling, or the filtering it was made with. A program that
    // reads only at texel centres of a texture of the target's size gets the same colours either
    // way, and nearest costs a software rasteriser far less.
    void useNearestSampling(bool nearest) const;

    void lock();
    void unlock();
    void clearAllLocks();
    void disableReferenceCounting();
    void enableReferenceCounting();
    int referenceCount() const { return referenceCount_.load(); }

    // The pixels as tight R, G, B, A rows, first row first (processing queue).
    std::vector<uint8_t> readRGBA();
    // The contents as an image (any thread; hops to the queue).
    CGImageRef newCGImageFromFramebufferContents();

private:
    friend class IGFramebufferCache;
    void generateTexture();

    CGSize size_;
    IGTextureOptions options_;
    bool onlyTexture_;
    GLuint texture_ = 0;
    GLuint framebuffer_ = 0;
    bool valid_ = false;
    std::atomic<int> referenceCount_{0};
    std::atomic<bool> countingDisabled_{false};
    IGFramebufferCache* cache_ = nullptr;  // the cache outlives every framebuffer it made
};
using IGFramebufferPtr = std::shared_ptr<IGFramebuffer>;
