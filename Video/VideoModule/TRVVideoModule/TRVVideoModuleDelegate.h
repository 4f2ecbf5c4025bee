#pragma once
// The protocols through which the video module talks to the facade. Receivers are held weakly;
// buffers are lent for the duration of the call (a receiver that keeps one takes its own
// reference).

#include <cstdint>
#include <memory>
#include <string>

#include "Platform/CoreMedia/CMSampleBuffer.h"
#include "Platform/CoreVideo/CVPixelBuffer.h"
#include "Platform/UIKit/UIView.h"

class TRVVideoModuleDelegate {
public:
    virtual ~TRVVideoModuleDelegate() = default;
    // One processed frame to encode.
    virtual void didOutputVideoModuleEncodePixelBuffer(const CVPixelBufferRef& pixelBuffer, CMTime frameTime) = 0;
};

class TRVVideoModulePreProcessorDelegate {
public:
    virtual ~TRVVideoModulePreProcessorDelegate() = default;
    // One captured frame as it arrived, before any processing (only while the context's
    // isSupportedExternalPreProcessor is on).
    virtual void didOutputVideoModulePreProcessorSampleBuffer(const CMSampleBufferRef& sampleBuffer) = 0;
};

class TRVVideoModuleLogDelegate {
public:
    virtual ~TRVVideoModuleLogDelegate() = default;
    // One log line, prefixed "[TRV][Video]".
    virtual void disOutputVideoModuleLog(const std::string& log) = 0;
};

// Render timing as the renderer reports it; all optional.
class TRVVideoModuleRenderDelegate {
public:
    virtual ~TRVVideoModuleRenderDelegate() = default;
    virtual void renderViewDidChangeRenderType(const std::shared_ptr<UIView>& /*view*/, int64_t /*renderType*/) {}
    virtual void renderViewRenderDispatchBegin(const std::shared_ptr<UIView>& /*view*/, uint64_t /*ms*/) {}
    virtual void renderViewRenderDispatchEnd(const std::shared_ptr<UIView>& /*view*/, uint64_t /*ms*/) {}
    virtual void renderViewRenderDuration(const std::shared_ptr<UIView>& /*view*/, uint64_t /*ms*/) {}
    virtual void renderViewRenderReallyBegin(const std::shared_ptr<UIView>& /*view*/, uint64_t /*ms*/) {}
    virtual void renderViewRenderReallyEnd(const std::shared_ptr<UIView>& /*view*/, uint64_t /*ms*/) {}
};
