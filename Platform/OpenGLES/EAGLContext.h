#pragma once
// OpenGL ES contexts in the platform's shape, over headless EGL (Mesa, surfaceless platform).
// A context is current on at most one thread at a time; contexts made with the same share group
// see each other's textures, buffers and programs.

#include <GLES3/gl3.h>
#include <GLES2/gl2ext.h>

#include <memory>

enum EAGLRenderingAPI { kEAGLRenderingAPIOpenGLES2 = 2, kEAGLRenderingAPIOpenGLES3 = 3 };

class EAGLContext;

// The set of contexts that share GL objects. Holds the first context's EGL handle for sharing.
class EAGLSharegroup {
public:
    EAGLSharegroup() = default;
    EAGLSharegroup(const EAGLSharegroup&) = delete;
    EAGLSharegroup& operator=(const EAGLSharegroup&) = delete;

    struct Impl;

private:
    friend class EAGLContext;
    std::shared_ptr<Impl> impl_;
};

class EAGLContext : public std::enable_shared_from_this<EAGLContext> {
public:
    // nil (null) when the API version cannot be made here.
    static std::shared_ptr<EAGLContext> create(EAGLRenderingAPI api,
                                               const std::shared_ptr<EAGLSharegroup>& sharegroup = nullptr);
    ~EAGLContext();
    EAGLContext(const EAGLContext&) = delete;
    EAGLContext& operator=(const EAGLContext&) = delete;

    EAGLRenderingAPI API() const { return api_; }
    const std::shared_ptr<EAGLSharegroup>& sharegroup() const { return sharegroup_; }

    // Makes `context` current on the calling thread (null clears). Fails (false) when the context is
    // current on another thread.
    static bool setCurrentContext(const std::shared_ptr<EAGLContext>& context);
    static std::shared_ptr<EAGLContext> currentContext();

    // The renderer string of the GL implementation (for logs and tests).
    static const char* rendererName();
    // True when EGL lists devices and every one is Mesa's software rasteriser. Answered without
    // initialising a display (which loads the driver: tens of megabytes); false when a device may
    // be a GPU or the devices cannot be listed.
    static bool onlySoftwareDevices();

private:
    struct Key {};

public:
    EAGLContext(EAGLRenderingAPI api, std::shared_ptr<EAGLSharegroup> sharegroup, void* eglContext, Key);

private:
    EAGLRenderingAPI api_;
    std::shared_ptr<EAGLSharegroup> sharegroup_;
    std::shared_ptr<EAGLSharegroup::Impl> group_;  // keeps the share partner alive
    void* egl_;  // EGLContext
};
using EAGLContextPtr = std::shared_ptr<EAGLContext>;
