#pragma once
// What a display view or processing head reports to its owner. Every method but
// videoViewDidChangeVideoSize is optional (empty by default). Buffers and textures are lent for
// the duration of the call; a receiver that keeps one takes its own reference.
//
// Render-timing values are TRVRenderTimeMs(): the monotonic clock in whole milliseconds.

#include <GLES3/gl3.h>

#include <cstdint>
#include <memory>

#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/CoreMedia/CMTime.h"
#include "Platform/CoreVideo/CVPixelBuffer.h"
#include "Platform/Metal/MTLTexture.h"
#include "Platform/QuartzCore/CACurrentMediaTime.h"

class TRVVideoRenderer;

// CACurrentMediaTime() x 1000, truncated to an unsigned 64-bit integer.
inline uint64_t TRVRenderTimeMs() { return static_cast<uint64_t>(CACurrentMediaTime() * 1000.0); }

class TRVVideoViewDelegate {
public:
    virtual ~TRVVideoViewDelegate() = default;

    // Sent on the main queue after setSize.
    virtual void videoViewDidChangeVideoSize(TRVVideoRenderer* videoView, CGSize size) = 0;

    // The encode-branch picture of a processing head.
    virtual void videoViewDidMPProcessor(TRVVideoRenderer* /*videoView*/, const CVPixelBufferRef& /*pixelBuffer*/,
                                         CMTime /*frameTime*/) {}
    // The preview picture of the Metal processing head.
    virtual void videoViewDidMPProcessorRender(TRVVideoRenderer* /*videoView*/,
                                               const std::shared_ptr<MTLTexture>& /*texture*/) {}
    // The preview picture of the OpenGL ES processing head (a name of its share group).
    virtual void videoViewDidMPProcessorGLRender(TRVVideoRenderer* /*videoView*/, GLuint /*texture*/,
                                                 CGSize /*size*/) {}
    // Asked by a processing head before each frame: false while no one shows the preview
    // picture, so that the head need not make it.
    virtual bool videoViewWantsMPProcessorPreview(TRVVideoRenderer* /*videoView*/) { return true; }

    // Timing of a display view: a picture handed over, a draw of a new picture starting, its
    // GPU work about to be issued and issued.
    virtual void videoViewRenderDispatchBegin(TRVVideoRenderer* /*videoView*/, uint64_t /*ms*/) {}
    virtual void videoViewRenderDispatchEnd(TRVVideoRenderer* /*videoView*/, uint64_t /*ms*/) {}
    virtual void videoViewRenderDuration(TRVVideoRenderer* /*videoView*/, uint64_t /*ms*/) {}
    virtual void videoViewRenderReallyBegin(TRVVideoRenderer* /*videoView*/, uint64_t /*ms*/) {}
    virtual void videoViewRenderReallyEnd(TRVVideoRenderer* /*videoView*/, uint64_t /*ms*/) {}
};
