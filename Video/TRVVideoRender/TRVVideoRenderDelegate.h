#pragma once
// What the render module reports to the video module. All methods are optional (empty by
// default); the first argument is the render module's display view. Millisecond values are
// TRVRenderTimeMs() values.

#include <cstdint>
#include <memory>

#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/UIKit/UIView.h"

class TRVVideoRenderDelegate {
public:
    virtual ~TRVVideoRenderDelegate() = default;

    virtual void renderViewDidChangeVideoSize(const std::shared_ptr<UIView>& /*view*/, CGSize /*size*/) {}
    // Never sent by the render module.
    virtual void renderViewDidChangeRenderType(const std::shared_ptr<UIView>& /*view*/, int64_t /*renderType*/) {}
    virtual void renderViewRenderDispatchBegin(const std::shared_ptr<UIView>& /*view*/, uint64_t /*ms*/) {}
    virtual void renderViewRenderDispatchEnd(const std::shared_ptr<UIView>& /*view*/, uint64_t /*ms*/) {}
    virtual void renderViewRenderDuration(const std::shared_ptr<UIView>& /*view*/, uint64_t /*ms*/) {}
    virtual void renderViewRenderReallyBegin(const std::shared_ptr<UIView>& /*view*/, uint64_t /*ms*/) {}
    virtual void renderViewRenderReallyEnd(const std::shared_ptr<UIView>& /*view*/, uint64_t /*ms*/) {}
};
