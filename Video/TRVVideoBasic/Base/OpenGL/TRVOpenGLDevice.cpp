#include "Video/TRVVideoBasic/Base/OpenGL/TRVOpenGLDevice.h"

TRVOpenGLDevice::TRVOpenGLDevice() : openglDevice_(std::make_shared<TRVOpenGLRenderingDevice>()) {}

TRVOpenGLDevice& TRVOpenGLDevice::sharedOpenGLDevice() {
    // Made once on first use (thread-safe) and kept for the life of the process.
    static TRVOpenGLDevice device;
    return device;
}
