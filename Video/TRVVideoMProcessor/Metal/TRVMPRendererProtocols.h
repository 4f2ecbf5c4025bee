#pragma once
// What the Metal processing heads, the ends of their graph and the front say to each other.

#include <memory>

#include "Platform/CoreMedia/CMTime.h"
#include "Platform/CoreVideo/CVPixelBuffer.h"
#include "Platform/Metal/Metal.h"
#include "Video/TRVVideoBasic/Common/TRVVideoRenderFrame.h"
#include "Video/TRVVideoMProcessor/Base/Operation/TRVTexture.h"

// Front → head.
class TRVMPRendererProtocol {
public:
    virtual ~TRVMPRendererProtocol() = default;
    virtual void drawFrame(const std::shared_ptr<TRVVideoRenderFrame>& frame) = 0;
    virtual bool addRenderingDestination() = 0;
};

// Head → front; the pixel buffer is lent for the call.
class TRVMPRendererDelegate {
public:
    virtual ~TRVMPRendererDelegate() = default;
    virtual void trvMPProcessor(const CVPixelBufferRef& pixelBuffer, CMTime frameTime) = 0;
    virtual void trvMPProcessorRender(const std::shared_ptr<MTLTexture>& texture) = 0;
};

// Encode output step → head, on the processing queue once the frame's GPU work is complete.
class TRVEncodeOperationDelegate {
public:
    virtual ~TRVEncodeOperationDelegate() = default;
    virtual void trvEncodeOperation(const CVPixelBufferRef& pixelBuffer, CMTime frameTime) = 0;
};

// Preview output step → head, likewise.
class TRVPreviewOperationDelegate {
public:
    virtual ~TRVPreviewOperationDelegate() = default;
    virtual void trvPreviewOperation(const TRVTexture& texture, CMTime frameTime) = 0;
};
