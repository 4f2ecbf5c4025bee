/*
 * Creates OpenGL ES contexts on one process-wide EGL display, trying the surfaceless Mesa platform
 * first and the default display after it. Contexts of a share group are created sharing with a
 * hidden root context that the group's Impl owns, and each EAGLContext holds that Impl, so the
 * root outlives every member. The context current on each thread is tracked in a thread-local weak
 * pointer that is checked against EGL's own current context. Creation, destruction and
 * make-current first take an EAGLExitGate pass and do nothing once it is refused.
 */
#include "Platform/OpenGLES/EAGLContext.h"

#include "Platform/OpenGLES/EAGLExitGate.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#ifndef EGL_PLATFORM_SURFACELESS_MESA
// Defined here for EGL headers that do not declare the surfaceless platform token.
#define EGL_PLATFORM_SURFACELESS_MESA 0x31DD
#endif

namespace {

// The one EGL display of the process; initialised on first use and kept for the process.
EGLDisplay display() {
    // The lambda runs once under static initialisation; a failure is kept too, so EGL_NO_DISPLAY
    // comes back for the rest of the process and every caller checks for it.
    static EGLDisplay dpy = [] {
        EGLDisplay d = EGL_NO_DISPLAY;
        // The extension entry point is looked up at run time; when it is missing or yields no
        // display, eglGetDisplay on the default display is tried instead.
        auto getPlatformDisplay =
            reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (getPlatformDisplay) d = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (d == EGL_NO_DISPLAY) d = eglGetDisplay(EGL_DEFAULT_DISPLAY);
        EGLint major = 0, minor = 0;
        if (d == EGL_NO_DISPLAY || !eglInitialize(d, &major, &minor)) {
            std::fprintf(stderr, "EAGLContext: EGL display unavailable (0x%x)\n", eglGetError());
            return EGL_NO_DISPLAY;
        }
        // eglBindAPI binds for the calling thread only, which is why create() binds again on its
        // own thread.
        eglBindAPI(EGL_OPENGL_ES_API);
        // EGL has registered its exit handler by now: the gate's runs before it.
        EAGLExitGate::armAfterEGL();
        return d;
    }();
    return dpy;
}

// Weak, so being current does not keep a context alive; currentContext() also confirms it against
// eglGetCurrentContext.
thread_local std::weak_ptr<EAGLContext> tlsCurrent;

}  // namespace

// Every EGL call below holds a pass: none starts once the process has begun to exit.

// A hidden context that every member shares with; it lives as long as the group or any member.
struct EAGLSharegroup::Impl {
    std::mutex mutex;
    EGLContext root = EGL_NO_CONTEXT;
    // Runs when the last holder drops the Impl, the group or any member's group_, so the root is
    // destroyed after every context that shares with it.
    ~Impl() {
        EAGLExitGate::Pass pass;
        if (pass && root != EGL_NO_CONTEXT) eglDestroyContext(display(), root);
    }
};

// group_ reads sharegroup_ after it has been moved in; this relies on sharegroup_ being declared
// before group_, and on sharegroup being non-null, as create() guarantees.
EAGLContext::EAGLContext(EAGLRenderingAPI api, std::shared_ptr<EAGLSharegroup> sharegroup, void* eglContext, Key)
    : api_(api), sharegroup_(std::move(sharegroup)), group_(sharegroup_->impl_), egl_(eglContext) {}

std::shared_ptr<EAGLContext> EAGLContext::create(EAGLRenderingAPI api, const std::shared_ptr<EAGLSharegroup>& sharegroup) {
    EAGLExitGate::Pass pass;
    if (!pass) return nullptr;
    EGLDisplay d = display();
    if (d == EGL_NO_DISPLAY) return nullptr;
    auto group = sharegroup ? sharegroup : std::make_shared<EAGLSharegroup>();
    if (!group->impl_) group->impl_ = std::make_shared<EAGLSharegroup::Impl>();
    // Serialises root creation, so two contexts created at once in one group get a single root.
    std::lock_guard lock(group->impl_->mutex);
    // ES3 asks for major version 3; every other value asks for 2.
    const EGLint attrs[] = {EGL_CONTEXT_MAJOR_VERSION, api == kEAGLRenderingAPIOpenGLES3 ? 3 : 2, EGL_NONE};
    eglBindAPI(EGL_OPENGL_ES_API);
    if (group->impl_->root == EGL_NO_CONTEXT) {
        // Config-less contexts with no surface, made current surfaceless. If the root fails it
        // stays EGL_NO_CONTEXT and the next create() tries again.
        group->impl_->root = eglCreateContext(d, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attrs);
        if (group->impl_->root == EGL_NO_CONTEXT) return nullptr;
    }
    // Each member shares with the root, and through it with every other member; if this fails the
    // root stays in the group for later calls.
    EGLContext ctx = eglCreateContext(d, EGL_NO_CONFIG_KHR, group->impl_->root, attrs);
    if (ctx == EGL_NO_CONTEXT) return nullptr;
    return std::make_shared<EAGLContext>(api, group, ctx, Key{});
}

EAGLContext::~EAGLContext() {
    // At exit the context dies with the process.
    EAGLExitGate::Pass pass;
    if (!pass) return;
    EGLDisplay d = display();
    if (eglGetCurrentContext() == static_cast<EGLContext>(egl_)) eglMakeCurrent(d, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    // A context still current on another thread is freed by EGL once released there.
    eglDestroyContext(d, static_cast<EGLContext>(egl_));
}

bool EAGLContext::setCurrentContext(const std::shared_ptr<EAGLContext>& context) {
    EAGLExitGate::Pass pass;
    if (!pass) return false;
    EGLDisplay d = display();
    if (d == EGL_NO_DISPLAY) return false;
    // Null clears this thread's record and unbinds whatever EGL has current here.
    if (!context) {
        tlsCurrent.reset();
        return eglMakeCurrent(d, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT) == EGL_TRUE;
    }
    // Already current on this thread: only the record is refreshed, with no EGL call.
    if (eglGetCurrentContext() == static_cast<EGLContext>(context->egl_)) {
        tlsCurrent = context;
        return true;
    }
    // On failure, such as the context being current on another thread, tlsCurrent keeps its
    // earlier value.
    if (eglMakeCurrent(d, EGL_NO_SURFACE, EGL_NO_SURFACE, static_cast<EGLContext>(context->egl_)) != EGL_TRUE) return false;
    tlsCurrent = context;
    return true;
}

std::shared_ptr<EAGLContext> EAGLContext::currentContext() {
    EAGLExitGate::Pass pass;
    if (!pass) return nullptr;
    // Null when the context is gone or when a different context was made current directly through
    // EGL.
    auto c = tlsCurrent.lock();
    if (c && eglGetCurrentContext() == static_cast<EGLContext>(c->egl_)) return c;
    return nullptr;
}

const char* EAGLContext::rendererName() {
    EAGLExitGate::Pass pass;
    if (!pass) return "";
    const GLubyte* s = glGetString(GL_RENDERER);
    // glGetString gives null without a current context, which is returned as an empty string.
    return s ? reinterpret_cast<const char*>(s) : "";
}

bool EAGLContext::onlySoftwareDevices() {
    // Client extensions queried on EGL_NO_DISPLAY, so no display is initialised here.
    const char* clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (!clientExtensions || !std::strstr(clientExtensions, "EGL_EXT_device_enumeration") ||
        !std::strstr(clientExtensions, "EGL_EXT_device_query")) {
        return false;
    }
    auto queryDevices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
    auto queryString = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
    if (!queryDevices || !queryString) return false;
    EGLint count = 0;
    // Count first, then fill; the resize keeps only as many entries as the second call reports.
    if (!queryDevices(0, nullptr, &count) || count <= 0) return false;
    std::vector<EGLDeviceEXT> devices(static_cast<size_t>(count));
    if (!queryDevices(count, devices.data(), &count) || count <= 0) return false;
    devices.resize(static_cast<size_t>(count));
    for (EGLDeviceEXT device : devices) {
        const char* extensions = queryString(device, EGL_EXTENSIONS);
        // One device lacking the software extension makes the answer false.
        if (!extensions || !std::strstr(extensions, "EGL_MESA_device_software")) return false;
    }
    return true;
}
