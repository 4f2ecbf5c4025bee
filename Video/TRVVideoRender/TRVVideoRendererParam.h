#pragma once
// The render module's initial display settings. Fields are written and read whole from any
// thread.

#include <atomic>
#include <cstdint>

#include "Video/TRVVideoBasic/Common/TRVVideoFrameBuffer.h"

class TRVVideoRendererParam {
public:
    TRVVideoRendererParam() = default;
    TRVVideoRendererParam(const TRVVideoRendererParam&) = delete;
    TRVVideoRendererParam& operator=(const TRVVideoRendererParam&) = delete;

    // Set by the video module; nothing reads it.
    bool isGlProcessInput() const { return isGlProcessInput_.load(); }
    void setIsGlProcessInput(bool on) { isGlProcessInput_.store(on); }
    // Copied into the display view at construction.
    int64_t shaderType() const { return shaderType_.load(); }
    void setShaderType(int64_t type) { shaderType_.store(type); }
    int64_t renderType() const { return renderType_.load(); }
    void setRenderType(int64_t type) { renderType_.store(type); }
    // TRVVideoFlipMode, default none.
    int64_t flipMode() const { return flipMode_.load(); }
    void setFlipMode(int64_t mode) { flipMode_.store(mode); }
    // TRVFillModeType, default aspect fill.
    int64_t fillMode() const { return fillMode_.load(); }
    void setFillMode(int64_t mode) { fillMode_.store(mode); }
    // TRVVideoRotation, default 0.
    int64_t rotation() const { return rotation_.load(); }
    void setRotation(int64_t rotation) { rotation_.store(rotation); }

private:
    std::atomic<bool> isGlProcessInput_{false};
    std::atomic<int64_t> shaderType_{0};
    std::atomic<int64_t> renderType_{0};
    std::atomic<int64_t> flipMode_{TRVVideoFlipModeNone};
    std::atomic<int64_t> fillMode_{TRVFillModeAspectFill};
    std::atomic<int64_t> rotation_{TRVVideoRotation_0};
};
