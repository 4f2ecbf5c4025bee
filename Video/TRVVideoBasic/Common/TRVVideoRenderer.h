#pragma once
// What every display view and pipeline head offers: a size, frames to draw and four display
// settings.

#include <cstdint>
#include <memory>

#include "Platform/CoreGraphics/CGGeometry.h"
#include "Video/TRVVideoBasic/Common/TRVVideoRenderFrame.h"

class TRVVideoRenderer {
public:
    virtual ~TRVVideoRenderer() = default;

    // The picture size in display orientation (already exchanged for 90 and 270 degrees).
    virtual void setSize(CGSize size) = 0;
    // The next picture to show.
    virtual void renderFrame(std::shared_ptr<TRVVideoRenderFrame> frame) = 0;

    virtual int64_t flipMode() const = 0;
    virtual void setFlipMode(int64_t flipMode) = 0;
    virtual int64_t fillMode() const = 0;
    virtual void setFillMode(int64_t fillMode) = 0;
    virtual int64_t rotation() const = 0;
    virtual void setRotation(int64_t rotation) = 0;
    virtual int64_t shaderType() const = 0;
    virtual void setShaderType(int64_t shaderType) = 0;
};
