#pragma once
// OpenGL ES textures made from pixel buffers.
//
// There is no zero-copy path here: a texture made from a pixel buffer holds a copy of the
// plane, uploaded when the texture is made. GL texture names are kept by the cache and reused
// for later textures of the same size and format (the upload is then a sub-image upload), so a
// steady stream of frames allocates no texture storage.
//
// A texture that is drawn into (a render target) reaches its pixel buffer only through
// CVOpenGLESTextureWriteBackToImage, called once the drawing has been issued: it waits for the
// GPU to finish that drawing and copies the texture into the plane.
//
// Every call that touches GL needs a context of the cache's share group current on the calling
// thread; when no context at all is current, the cache's own context is made current for the
// call. Textures may be released on any thread: their names go back to the cache and are
// deleted by the next call made with a context current (or CVOpenGLESTextureCacheFlush).
//
// Formats: GL_LUMINANCE, GL_ALPHA, GL_RED (1 byte per pixel), GL_LUMINANCE_ALPHA, GL_RG (2),
// GL_RGBA, GL_BGRA_EXT (4), type GL_UNSIGNED_BYTE, target GL_TEXTURE_2D. A "BGRA" or 32ARGB
// pixel buffer is stored so that sampling gives its true colours whichever of GL_RGBA and
// GL_BGRA_EXT is asked; GL_BGRA_EXT storage uses GL_BGRA_EXT as internal format, as the
// extension requires.

#include <GLES3/gl3.h>
#include <GLES2/gl2ext.h>

#include <cstddef>
#include <memory>

#include "Platform/CoreFoundation/CFBase.h"
#include "Platform/CoreVideo/CVBase.h"
#include "Platform/CoreVideo/CVPixelBuffer.h"
#include "Platform/OpenGLES/EAGLContext.h"

class CVOpenGLESTextureCache;
class CVOpenGLESTexture;
using CVOpenGLESTextureCacheRef = std::shared_ptr<CVOpenGLESTextureCache>;
using CVOpenGLESTextureRef = std::shared_ptr<CVOpenGLESTexture>;
using CVOptionFlags = uint64_t;

// A cache for the context. Attributes are accepted and ignored (may be null).
// kCVReturnInvalidArgument for a null context or output.
CVReturn CVOpenGLESTextureCacheCreate(const CFPropertyDictionary* cacheAttributes,
                                      const std::shared_ptr<EAGLContext>& eaglContext,
                                      const CFPropertyDictionary* textureAttributes,
                                      CVOpenGLESTextureCacheRef* cacheOut);

// A texture of the plane (planeIndex 0 for a non-planar buffer), width x height from the plane's
// origin; width and height must be at least 1 and fit the plane. Errors:
// kCVReturnInvalidArgument (null arguments, size or plane out of range, no usable context),
// kCVReturnInvalidPixelFormat (format/type not listed above, or not matching the plane's bytes
// per pixel), kCVReturnError (GL failed).
CVReturn CVOpenGLESTextureCacheCreateTextureFromImage(const CVOpenGLESTextureCacheRef& textureCache,
                                                      const CVPixelBufferRef& sourceImage,
                                                      const CFPropertyDictionary* textureAttributes, GLenum target,
                                                      GLint internalFormat, GLsizei width, GLsizei height,
                                                      GLenum format, GLenum type, size_t planeIndex,
                                                      CVOpenGLESTextureRef* textureOut);

// Deletes the names of released textures (a context must be current, see above).
void CVOpenGLESTextureCacheFlush(const CVOpenGLESTextureCacheRef& textureCache, CVOptionFlags options);

// Copies a render target back into its pixel-buffer plane once the GPU has finished drawing it.
// Needs a texture of GL_RGBA or GL_BGRA_EXT format. kCVReturnInvalidArgument (null, no usable
// context), kCVReturnUnsupported (other formats), kCVReturnError (GL failed).
CVReturn CVOpenGLESTextureWriteBackToImage(const CVOpenGLESTextureRef& texture);

GLenum CVOpenGLESTextureGetTarget(const CVOpenGLESTextureRef& texture);
GLuint CVOpenGLESTextureGetName(const CVOpenGLESTextureRef& texture);
// Textures hold the plane's first row first: never flipped.
bool CVOpenGLESTextureIsFlipped(const CVOpenGLESTextureRef& texture);
// The pixel buffer the texture was made from (it keeps a reference).
CVPixelBufferRef CVOpenGLESTextureGetImageBuffer(const CVOpenGLESTextureRef& texture);

class CVOpenGLESTextureCache {
public:
    struct Impl;
    explicit CVOpenGLESTextureCache(std::shared_ptr<Impl> impl);
    ~CVOpenGLESTextureCache();
    CVOpenGLESTextureCache(const CVOpenGLESTextureCache&) = delete;
    CVOpenGLESTextureCache& operator=(const CVOpenGLESTextureCache&) = delete;

    const std::shared_ptr<Impl>& impl() const { return impl_; }
    // Names kept for reuse (released textures not yet reused or deleted).
    size_t idleTextureCount() const;

private:
    std::shared_ptr<Impl> impl_;
};

class CVOpenGLESTexture {
public:
    struct Info {
        GLenum target = GL_TEXTURE_2D;
        GLuint name = 0;
        GLint internalFormat = 0;
        GLsizei width = 0;
        GLsizei height = 0;
        GLenum format = 0;
        GLenum type = 0;
        size_t planeIndex = 0;
    };
    CVOpenGLESTexture(std::shared_ptr<CVOpenGLESTextureCache::Impl> cache, CVPixelBufferRef image, Info info);
    ~CVOpenGLESTexture();
    CVOpenGLESTexture(const CVOpenGLESTexture&) = delete;
    CVOpenGLESTexture& operator=(const CVOpenGLESTexture&) = delete;

    const Info& info() const { return info_; }
    const CVPixelBufferRef& image() const { return image_; }
    const std::shared_ptr<CVOpenGLESTextureCache::Impl>& cache() const { return cache_; }

private:
    std::shared_ptr<CVOpenGLESTextureCache::Impl> cache_;
    CVPixelBufferRef image_;
    Info info_;
};
