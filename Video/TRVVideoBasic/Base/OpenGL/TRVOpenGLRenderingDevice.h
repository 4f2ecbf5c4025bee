#pragma once
// Holds the processing GL context: OpenGL ES 3 when it can be made, else OpenGL ES 2.

#include <memory>

#include "Platform/OpenGLES/EAGLContext.h"

class TRVOpenGLRenderingDevice {
public:
    // Makes the context (null when neither API version can be made; logged).
    TRVOpenGLRenderingDevice();
    TRVOpenGLRenderingDevice(const TRVOpenGLRenderingDevice&) = delete;
    TRVOpenGLRenderingDevice& operator=(const TRVOpenGLRenderingDevice&) = delete;

    const std::shared_ptr<EAGLContext>& context() const { return context_; }

    // Makes the context current on the calling thread unless it already is. False when it
    // cannot be (no context, or current on another thread).
    bool ensureGLContext();
    // Clears the current context when (and only when) it is this one.
    void disEnsureGLContext();

private:
    std::shared_ptr<EAGLContext> context_;
};
