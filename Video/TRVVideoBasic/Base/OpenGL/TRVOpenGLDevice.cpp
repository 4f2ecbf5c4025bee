#include "Video/TRVVideoBasic/Base/OpenGL/TRVOpenGLDevice.h"

#include "Platform/CoreFoundation/Immortal.h"

TRVOpenGLDevice::TRVOpenGLDevice() : openglDevice_(std::make_shared<TRVOpenGLRenderingDevice>()) {}

TRVOpenGLDevice& TRVOpenGLDevice::sharedOpenGLDevice() {
    // Made once on first use (thread-safe) and never destroyed: processing blocks may still run at exit.
    static Immortal<TRVOpenGLDevice> device;
    return *device;
}
