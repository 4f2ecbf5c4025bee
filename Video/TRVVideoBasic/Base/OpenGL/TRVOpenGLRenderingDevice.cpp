/*
 * Creates the processing context, trying ES 3 and then ES 2, and makes it current or clears it on
 * the calling thread.
 */
#include "Video/TRVVideoBasic/Base/OpenGL/TRVOpenGLRenderingDevice.h"

#include "Platform/Foundation/NSLog.h"

TRVOpenGLRenderingDevice::TRVOpenGLRenderingDevice() {
    context_ = EAGLContext::create(kEAGLRenderingAPIOpenGLES3);
    if (!context_) context_ = EAGLContext::create(kEAGLRenderingAPIOpenGLES2);
    if (!context_) NSLog("Failed to create EAGLContext");
}

bool TRVOpenGLRenderingDevice::ensureGLContext() {
    if (!context_) return false;
    if (EAGLContext::currentContext() == context_) return true;
    return EAGLContext::setCurrentContext(context_);
}

void TRVOpenGLRenderingDevice::disEnsureGLContext() {
    // Clears only when this context is current, so a different context that is current on the
    // thread stays untouched.
    if (context_ && EAGLContext::currentContext() == context_) EAGLContext::setCurrentContext(nullptr);
}
