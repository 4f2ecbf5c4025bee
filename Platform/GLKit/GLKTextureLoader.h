#pragma once
// Loads images into OpenGL ES textures.
//
// The texture's first row is the image's top row unless GLKTextureLoaderOriginBottomLeft is
// true. Premultiplied images are uploaded as they are; straight-alpha images are premultiplied
// when GLKTextureLoaderApplyPremultiplication is true. Textures are RGBA, unsigned bytes, with
// linear filters and clamp-to-edge wrapping.
//
// The asynchronous form loads in a context of the loader's share group on a thread of its own
// and calls the completion on the given queue (the main queue when null) once the texture is
// complete for every context of the group. The loader does not delete the textures it made.

#include <GLES3/gl3.h>

#include <functional>
#include <memory>
#include <string>

#include "Platform/CoreFoundation/CFBase.h"
#include "Platform/CoreGraphics/CGImage.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/NSError.h"
#include "Platform/OpenGLES/EAGLContext.h"

inline constexpr const char* GLKTextureLoaderOriginBottomLeft = "GLKTextureLoaderOriginBottomLeft";
inline constexpr const char* GLKTextureLoaderApplyPremultiplication = "GLKTextureLoaderApplyPremultiplication";
inline constexpr const char* GLKTextureLoaderErrorDomain = "GLKTextureLoaderErrorDomain";

// Error codes of GLKTextureLoaderErrorDomain.
enum GLKTextureLoaderError : long {
    GLKTextureLoaderErrorInvalidCGImage = 12,
    GLKTextureLoaderErrorUnsupportedTextureTarget = 15,
    GLKTextureLoaderErrorInvalidEAGLContext = 16,
    GLKTextureLoaderErrorDataPreprocessingFailure = 17,
};

enum GLKTextureInfoAlphaState : int { GLKTextureInfoAlphaStateNone = 0, GLKTextureInfoAlphaStateNonPremultiplied = 1,
                                      GLKTextureInfoAlphaStatePremultiplied = 2 };
enum GLKTextureInfoOrigin : int { GLKTextureInfoOriginUnknown = 0, GLKTextureInfoOriginTopLeft = 1,
                                  GLKTextureInfoOriginBottomLeft = 2 };

class GLKTextureInfo {
public:
    GLuint name = 0;
    GLenum target = GL_TEXTURE_2D;
    GLuint width = 0;
    GLuint height = 0;
    GLKTextureInfoAlphaState alphaState = GLKTextureInfoAlphaStateNone;
    GLKTextureInfoOrigin textureOrigin = GLKTextureInfoOriginUnknown;
    bool containsMipmaps = false;
};
using GLKTextureInfoPtr = std::shared_ptr<GLKTextureInfo>;
using GLKTextureLoaderCallback = std::function<void(GLKTextureInfoPtr textureInfo, NSErrorPtr error)>;

class GLKTextureLoader {
public:
    // A loader for the share group (null when none is given).
    static std::shared_ptr<GLKTextureLoader> create(std::shared_ptr<EAGLSharegroup> sharegroup);
    ~GLKTextureLoader();
    GLKTextureLoader(const GLKTextureLoader&) = delete;
    GLKTextureLoader& operator=(const GLKTextureLoader&) = delete;

    const std::shared_ptr<EAGLSharegroup>& sharegroup() const { return sharegroup_; }

    // Synchronous load in the context current on the calling thread. Null with *outError set
    // (outError may be null) on failure.
    static GLKTextureInfoPtr textureWithCGImage(const CGImageRef& image, const CFPropertyDictionary* options,
                                                NSErrorPtr* outError);

    // Asynchronous load; exactly one call of the completion (texture or error).
    void textureWithCGImage(const CGImageRef& image, const CFPropertyDictionary* options,
                            const dispatch_queue_t& queue, GLKTextureLoaderCallback block);

private:
    struct Key {};

public:
    GLKTextureLoader(std::shared_ptr<EAGLSharegroup> sharegroup, Key);

private:
    struct State {
        std::shared_ptr<EAGLSharegroup> sharegroup;
        std::shared_ptr<EAGLContext> context;  // made and used on queue_ only
    };
    std::shared_ptr<EAGLSharegroup> sharegroup_;
    dispatch_queue_t queue_;  // loads run here, one at a time
    std::shared_ptr<State> state_;
};
