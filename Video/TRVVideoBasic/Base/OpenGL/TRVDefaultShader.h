#pragma once
// Draws I420, NV12 and RGB pictures from GL textures.
//
// Programs and the vertex buffer are made lazily, on the first draw, in the context current at
// that moment; a program that fails to build stays 0, nothing is drawn, and the next draw tries
// again. Used on one thread at a time; destroy it with a context of the same share group current
// so that its GL objects are freed.

#include <GLES3/gl3.h>

#include <cstdint>

#include <memory>

#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/OpenGLES/EAGLContext.h"
#include "Video/TRVVideoBasic/Common/TRVVideoRenderFrame.h"

// Drawing a render frame into a view: the quad comes from the frame and the view bounds.
class TRVVideoViewShading {
public:
    virtual ~TRVVideoViewShading() = default;
    virtual void applyShadingForVideoFrame(const TRVVideoRenderFrame& frame, CGRect viewBounds, GLuint yPlane,
                                           GLuint uPlane, GLuint vPlane) = 0;
    virtual void applyShadingForVideoFrame(const TRVVideoRenderFrame& frame, CGRect viewBounds, GLuint yPlane,
                                           GLuint uvPlane) = 0;
    virtual void applyShadingRGBForVideoFrame(const TRVVideoRenderFrame& frame, CGRect viewBounds,
                                              GLuint inputImageTexture) = 0;
};

// Drawing with given coordinates: 8 position floats and 8 texture-coordinate floats of a
// triangle strip (bottom-left, bottom-right, top-left, top-right), client memory.
class TRVVideoRendererShading {
public:
    virtual ~TRVVideoRendererShading() = default;
    virtual void applyShadingI420ForVertexCoordinates(const float* vertexCoordinates,
                                                      const float* textureCoordinates, GLuint yTexture,
                                                      GLuint uTexture, GLuint vTexture) = 0;
    virtual void applyShadingNV12ForVertexCoordinates(const float* vertexCoordinates,
                                                      const float* textureCoordinates, GLuint yTexture,
                                                      GLuint uvTexture) = 0;
    virtual void applyShadingRGBForVertexCoordinates(const float* vertexCoordinates, const float* textureCoordinates,
                                                     GLuint yTexture) = 0;
};

class TRVDefaultShader : public TRVVideoViewShading, public TRVVideoRendererShading {
public:
    TRVDefaultShader() = default;
    TRVDefaultShader(const TRVDefaultShader&) = delete;
    TRVDefaultShader& operator=(const TRVDefaultShader&) = delete;
    ~TRVDefaultShader() override;

    void applyShadingForVideoFrame(const TRVVideoRenderFrame& frame, CGRect viewBounds, GLuint yPlane, GLuint uPlane,
                                   GLuint vPlane) override;
    void applyShadingForVideoFrame(const TRVVideoRenderFrame& frame, CGRect viewBounds, GLuint yPlane,
                                   GLuint uvPlane) override;
    void applyShadingRGBForVideoFrame(const TRVVideoRenderFrame& frame, CGRect viewBounds,
                                      GLuint inputImageTexture) override;

    void applyShadingI420ForVertexCoordinates(const float* vertexCoordinates, const float* textureCoordinates,
                                              GLuint yTexture, GLuint uTexture, GLuint vTexture) override;
    void applyShadingNV12ForVertexCoordinates(const float* vertexCoordinates, const float* textureCoordinates,
                                              GLuint yTexture, GLuint uvTexture) override;
    void applyShadingRGBForVertexCoordinates(const float* vertexCoordinates, const float* textureCoordinates,
                                             GLuint yTexture) override;

    // Builds a program now (normally done by the first draw); false when it cannot be made.
    bool createAndSetupI420Program();
    bool createAndSetupNV12Program();
    bool createAndSetupRGBProgram();
    // Makes and binds the vertex buffer; rewrites the quad only when the frame's flip, rotation,
    // fill mode, size or the view bounds changed.
    bool prepareVertexBufferWithVideoFrame(const TRVVideoRenderFrame& frame, CGRect viewBounds);

    GLuint i420Program() const { return i420_.program; }
    GLuint nv12Program() const { return nv12_.program; }
    GLuint rgbProgram() const { return rgb_.program; }
    GLuint vertexBuffer() const { return vertexBuffer_; }
    // How many times the quad was written into the vertex buffer.
    uint64_t vertexWriteCount() const { return vertexWrites_; }

private:
    // A program with its own attribute locations (each program may place them differently).
    struct Program {
        GLuint program = 0;
        GLint position = -1;
        GLint texcoord = -1;
    };
    bool setupProgram(Program* program, const char* fragmentSource, const char* const* samplers, int samplerCount,
                      const char* uniformFailure);
    // Frame-based draw: the quad from the vertex buffer, drawn as a fan.
    void drawFrame(const TRVVideoRenderFrame& frame, CGRect viewBounds, Program* program, bool (TRVDefaultShader::*make)(),
                   const char* makeFailure, const GLuint* textures, int count);
    // Coordinate-based draw: client arrays, drawn as a strip.
    void drawCoordinates(const float* vertexCoordinates, const float* textureCoordinates, Program* program,
                         bool (TRVDefaultShader::*make)(), const char* makeFailure, const GLuint* textures, int count);
    static void bindTextures(const GLuint* textures, int count);
    // Notes the share group the GL objects are made in (the current context's).
    void noteShareGroup();

    std::weak_ptr<EAGLSharegroup> group_;
    GLuint vertexBuffer_ = 0;
    GLuint vertexArray_ = 0;
    int64_t oldFrameWidth_ = 0;
    int64_t oldFrameHeight_ = 0;
    int64_t oldRotation_ = 0;
    int64_t oldFlipMode_ = 0;
    int64_t oldFillMode_ = 0;
    CGRect oldViewBounds_ = CGRectZero;
    bool hasQuad_ = false;
    Program i420_;
    Program nv12_;
    Program rgb_;
    uint64_t vertexWrites_ = 0;
};
