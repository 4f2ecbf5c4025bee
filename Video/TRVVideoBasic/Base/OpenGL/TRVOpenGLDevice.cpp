#include "Video/TRVVideoBasic/Base/OpenGL/TRVOpenGLDevice.h"

#include <atomic>

#include "Platform/CoreFoundation/Immortal.h"

namespace {

// Set once the shared device exists.
std::atomic<bool> gMade{false};

}  // namespace

TRVOpenGLDevice::TRVOpenGLDevice() : openglDevice_(std::make_shared<TRVOpenGLRenderingDevice>()) { gMade.store(true); }

bool TRVOpenGLDevice::isMade() { return gMade.load(); }

bool TRVOpenGLDevice::ensureMadeGLContext() { return isMade() && sharedOpenGLDevice().ensureGLContext(); }

TRVOpenGLDevice& TRVOpenGLDevice::sharedOpenGLDevice() {
    // Made once on first use (thread-safe) and never destroyed: processing blocks may still run at exit.
    static Immortal<TRVOpenGLDevice> device;
    return *device;
}
