#pragma once
// Small GL object factory of the processing module. Every call acts on the current context.

#include <GLES3/gl3.h>
#include <GLES2/gl2ext.h>

#include <cstdint>
#include <memory>

class TRVMPGLftbo;

struct TRVMPGLTextureOptions {
    uint32_t minFilter = 0;
    uint32_t magFilter = 0;
    uint32_t wrapS = 0;
    uint32_t wrapT = 0;
    uint32_t internalFormat = 0;
    uint32_t format = 0;
    uint32_t type = 0;
    bool operator==(const TRVMPGLTextureOptions&) const = default;
};

class TRVMPGLHelper {
public:
    // Linear, linear, clamp-to-edge, clamp-to-edge, GL_RGBA, GL_BGRA_EXT, GL_UNSIGNED_BYTE.
    static TRVMPGLTextureOptions getDefaultTextureOptions();
    // A new 2D texture (made on texture unit 1) with the options' filters and wraps; no storage.
    static GLuint generateTexture(const TRVMPGLTextureOptions& options);
    static GLuint generateFrameBuffer();
    static GLuint generateRenderBuffer();
    static GLuint generateDepthRenderBuffer();
    static GLuint generateVertexArray();
    // An array buffer with 64 bytes of dynamic-draw storage.
    static GLuint generateVertexBuffer();
    // An element-array buffer with 1 byte of static-draw storage.
    static GLuint generateIndexBuffer();

    // Deletes the record's texture and framebuffer and sets both names to 0.
    static void deleteFTBuffer(const std::shared_ptr<TRVMPGLftbo>& ftbo);
    // A framebuffer name (nothing attached) and a texture with width x height storage.
    static std::shared_ptr<TRVMPGLftbo> getGLFTBO1(const TRVMPGLTextureOptions& options, int64_t width,
                                                    int64_t height);
    static std::shared_ptr<TRVMPGLftbo> getGLFTBO(const TRVMPGLTextureOptions& options, int64_t width,
                                                   int64_t height);
    // Deletes the record's objects and makes a new record of the size with its options (all
    // zero for a null record).
    static std::shared_ptr<TRVMPGLftbo> resetGLftbo(const std::shared_ptr<TRVMPGLftbo>& ftbo, int64_t width,
                                                     int64_t height);

    // Width and height of the bound renderbuffer.
    int64_t drawableWidth() const;
    int64_t drawableHeight() const;

    // Storage format pair for the options: GL_BGRA_EXT storage wants internal format == format.
    static GLint storageInternalFormat(const TRVMPGLTextureOptions& options);
};
