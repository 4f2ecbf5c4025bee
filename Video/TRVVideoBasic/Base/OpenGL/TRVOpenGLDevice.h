#pragma once
// Process-wide owner of the OpenGL ES processing context. Any context that draws textures made
// here is created in context()->sharegroup(). The context is current on one thread at a time:
// the processing queue.

#include <memory>

#include "Video/TRVVideoBasic/Base/OpenGL/TRVOpenGLRenderingDevice.h"

class TRVOpenGLDevice {
public:
    // Made once, thread-safe, never released.
    static TRVOpenGLDevice& sharedOpenGLDevice();
    // The context is made with the device, on its first use (setting a GPU up costs most of a
    // second and a good deal of memory on a software rasteriser): true once it was.
    static bool isMade();
    // Makes the processing context current when the device exists; false when it was never made
    // (no GL object can exist then). For releasing GL objects without setting the GPU up.
    static bool ensureMadeGLContext();

    const std::shared_ptr<TRVOpenGLRenderingDevice>& openglDevice() const { return openglDevice_; }
    // The processing context (null when none could be made).
    const std::shared_ptr<EAGLContext>& context() const { return openglDevice_->context(); }

    bool ensureGLContext() { return openglDevice_->ensureGLContext(); }
    void disEnsureGLContext() { openglDevice_->disEnsureGLContext(); }
    // No zero-copy texture upload here.
    bool supportsFastTextureUpload() const { return false; }

private:
    template <typename>
    friend class Immortal;
    TRVOpenGLDevice();
    std::shared_ptr<TRVOpenGLRenderingDevice> openglDevice_;
};
