#pragma once
// What the two ends of the GL processing graph report to the head.

#include "Platform/CoreMedia/CMTime.h"
#include "Platform/CoreVideo/CVPixelBuffer.h"
#include "Video/TRVVideoMProcessor/Base/Operation/TRVTexture.h"

class TRVGLPreviewOperationDelegate {
public:
    virtual ~TRVGLPreviewOperationDelegate() = default;
    // The last texture drawn on the preview branch (with its hold).
    virtual void trvPreviewOperation(const TRVTexture& texture, CMTime frameTime) = 0;
};

class TRVGLEncodeOperationDelegate {
public:
    virtual ~TRVGLEncodeOperationDelegate() = default;
    // The encode picture, complete, lent for the call.
    virtual void trvEncodeOperation(const CVPixelBufferRef& pixelBuffer, CMTime frameTime) = 0;
};
