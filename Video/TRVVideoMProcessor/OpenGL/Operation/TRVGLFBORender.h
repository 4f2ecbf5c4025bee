#pragma once
// A framebuffer with one colour texture (GL_RGBA8) that a processing step draws into.
//
// With more than one target it is a small pool: each frame draws into a texture that nobody
// holds, so a picture handed on (with its hold) is not overwritten while a receiver keeps the
// hold. Targets are made on demand up to the maximum; when all are held the step draws nothing.
// A single-target render hands out no hold and always draws into its one texture.
//
// Every call needs the processing context; they make it current themselves.

#include <GLES3/gl3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/CoreGraphics/CGGeometry.h"

class TRVGLFBORender {
public:
    explicit TRVGLFBORender(size_t maximumTargets = 1);
    ~TRVGLFBORender();
    TRVGLFBORender(const TRVGLFBORender&) = delete;
    TRVGLFBORender& operator=(const TRVGLFBORender&) = delete;

    // Makes the first target at the current size (framebuffer and texture).
    void createFBORender();
    // Deletes every target.
    void freeFBORender();
    // Remakes the targets at the current size (nothing while the size is 0).
    void resetFBORender();
    // Takes the size (remaking on a change), picks a free target, binds it, sets the viewport to
    // the whole size and clears it to opaque black (unless the caller overwrites every pixel).
    // False when no target can be drawn into.
    bool useFBORender(CGSize size, bool clear = true);

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    // The target chosen by the last useFBORender (0 when none).
    GLuint frameBuffer() const;
    GLuint frameBufferTexture() const;
    // Hold of that target (null for a single-target render).
    std::shared_ptr<void> hold() const;
    // Targets made so far.
    size_t targetCount() const { return targets_.size(); }

private:
    struct Target {
        GLuint frameBuffer = 0;
        GLuint texture = 0;
        std::shared_ptr<int> hold;
    };
    // A complete target of the current size, or one with zero names (logged) on failure.
    Target makeTarget() const;
    static void deleteTarget(Target& target);
    // Index of a target free to draw into, making one when allowed; -1 when none.
    long pickTarget();

    // Targets dropped by a free or a size change while a receiver still held them; deleted once
    // released.
    void sweepRetired();

    size_t maximumTargets_ = 1;
    std::vector<Target> retired_;
    int32_t width_ = 0;
    int32_t height_ = 0;
    std::vector<Target> targets_;
    long current_ = -1;
    uint64_t useCount_ = 0;
    std::vector<uint64_t> lastUse_;
};
