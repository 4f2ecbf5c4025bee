#pragma once
// What the processing module reports to its owner (the video module). The outputs arrive on the
// processing queue, synchronously within the frame's processing.

#include <GLES3/gl3.h>

#include <memory>
#include <string>

#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/CoreMedia/CMTime.h"
#include "Platform/CoreVideo/CVPixelBuffer.h"
#include "Platform/Metal/MTLTexture.h"

class TRVVideoMProcessorDelegate {
public:
    virtual ~TRVVideoMProcessorDelegate() = default;

    // The encode branch's picture and the frame's time: BGRA where the module drew it, the input
    // buffer itself where the encode picture equals the input (a bi-planar 4:2:0 picture, neither
    // cropped, turned, mirrored nor marked). The buffer is lent for the call: its
    // contents are complete, and no later frame is written into it while anyone holds a reference;
    // a receiver that keeps it takes its own reference (copies the pointer).
    virtual void outputMProcessorPixelBuffer(const CVPixelBufferRef& pixelBuffer, CMTime frameTime) = 0;
    // The preview picture of the Metal back end.
    virtual void outputMProcessorRender(const std::shared_ptr<MTLTexture>& texture) = 0;
    // The preview picture of the OpenGL ES back end: a texture name of the processing context's
    // share group and its size. The texture is complete for every context of the group. No later
    // frame is drawn into it while a copy of textureHold is kept: a receiver that draws the
    // texture after the call keeps a copy for as long as it may draw it.
    virtual void outputMProcessorGLRender(GLuint texture, CGSize size, const std::shared_ptr<void>& textureHold) = 0;
    // Whether a preview picture is wanted for the next frame (asked on the processing queue); while
    // it answers false the module makes no preview picture.
    virtual bool isMProcessorPreviewWanted() const { return true; }
};

class TRVVideoMProcessorLogDelegate {
public:
    virtual ~TRVVideoMProcessorLogDelegate() = default;
    virtual void printMProcessorLog(const std::string& log) = 0;
};
