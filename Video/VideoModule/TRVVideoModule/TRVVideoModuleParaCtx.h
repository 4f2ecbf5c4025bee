#pragma once
// The one object through which the video module is configured. The module makes itself the
// delegate; from then on most setters store the value and pass it on to the module at once, so
// the facade changes the running module by setting fields. Writes (a setter together with its
// forward) are serialised; reads never block.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "Platform/CoreGraphics/CGGeometry.h"
#include "Video/VideoModule/TRVVideoModule/TRVVideoModuleDefine.h"
#include "Video/VideoModule/TRVVideoModule/TRVVideoModuleParaCtxDelegate.h"

class TRVVideoModuleParaCtx {
public:
    // Plain construction leaves every field zero.
    TRVVideoModuleParaCtx() = default;
    TRVVideoModuleParaCtx(const TRVVideoModuleParaCtx&) = delete;
    TRVVideoModuleParaCtx& operator=(const TRVVideoModuleParaCtx&) = delete;

    // A new context with the module's defaults and no delegate.
    static std::shared_ptr<TRVVideoModuleParaCtx> defaultVideoParaCtx();

    // Held weakly.
    std::shared_ptr<TRVVideoModuleParaCtxDelegate> delegate() const;
    void setDelegate(std::weak_ptr<TRVVideoModuleParaCtxDelegate> delegate);

    // Forwarded on every set.
    uint32_t videoFps() const { return videoFps_.load(); }
    void setVideoFps(uint32_t fps);
    int64_t videoCaptureMode() const { return videoCaptureMode_.load(); }
    void setVideoCaptureMode(int64_t mode);
    int64_t videoStreamingQuality() const { return videoStreamingQuality_.load(); }
    void setVideoStreamingQuality(int64_t quality);
    int64_t videoCameraPosition() const { return videoCameraPosition_.load(); }
    void setVideoCameraPosition(int64_t position);
    int64_t videoOutputMode() const { return videoOutputMode_.load(); }
    void setVideoOutputMode(int64_t mode);
    bool isFlashOn() const { return isFlashOn_.load(); }
    void setIsFlashOn(bool on);
    bool isZoomGestureOn() const { return isZoomGestureOn_.load(); }
    void setIsZoomGestureOn(bool on);
    bool isFrontPreViewMirroredOn() const { return isFrontPreViewMirroredOn_.load(); }
    void setIsFrontPreViewMirroredOn(bool on);
    bool isFrontCodeMirroredOn() const { return isFrontCodeMirroredOn_.load(); }
    void setIsFrontCodeMirroredOn(bool on);
    bool isSupportedAutoFocus() const { return isSupportedAutoFocus_.load(); }
    void setIsSupportedAutoFocus(bool on);
    bool isSupportedManualFocus() const { return isSupportedManualFocus_.load(); }
    void setIsSupportedManualFocus(bool on);
    bool isSupportedManualFocusFrame() const { return isSupportedManualFocusFrame_.load(); }
    void setIsSupportedManualFocusFrame(bool on);
    bool isSupportedWaterMask() const { return isSupportedWaterMask_.load(); }
    void setIsSupportedWaterMask(bool on);
    int64_t scaleMode() const { return scaleMode_.load(); }
    void setScaleMode(int64_t mode);
    bool isCaptureScreen() const { return isCaptureScreen_.load(); }
    void setIsCaptureScreen(bool on);

    // Forwarded only when the value changes.
    int64_t videoCameraOrientation() const { return videoCameraOrientation_.load(); }
    void setVideoCameraOrientation(int64_t orientation);
    int64_t inputType() const { return inputType_.load(); }
    void setInputType(int64_t type);           // forwards as setVideoInputType
    int64_t fillMode() const { return fillMode_.load(); }
    void setFillMode(int64_t mode);            // forwards as setRenderFillMode
    int64_t renderType() const { return renderType_.load(); }
    void setRenderType(int64_t type);

    // Stored only.
    float EncodeWidth() const { return encodeWidth_.load(); }
    void setEncodeWidth(float width);
    float EncodeHeight() const { return encodeHeight_.load(); }
    void setEncodeHeight(float height);
    double zoomScale() const { return zoomScale_.load(); }
    void setZoomScale(double scale);
    int64_t filterType() const { return filterType_.load(); }
    void setFilterType(int64_t type);
    bool isSupportedFilter() const { return isSupportedFilter_.load(); }
    void setIsSupportedFilter(bool on);
    bool isSupportedExternalPreProcessor() const { return isSupportedExternalPreProcessor_.load(); }
    void setIsSupportedExternalPreProcessor(bool on);
    bool isSupportedPreProcessor() const { return isSupportedPreProcessor_.load(); }
    void setIsSupportedPreProcessor(bool on);
    CGRect cropRect() const;
    void setCropRect(const CGRect& rect);
    int64_t shaderType() const { return shaderType_.load(); }
    void setShaderType(int64_t type);

private:
    using Delegate = TRVVideoModuleParaCtxDelegate;

    template <typename T, typename Arg>
    void storeAndForward(std::atomic<T>& field, T value, bool onlyOnChange, void (Delegate::*operation)(Arg));
    template <typename T>
    void store(std::atomic<T>& field, T value);

    // Held across a store and its forward so that writers from different threads do not
    // interleave; recursive because a delegate may set fields while applying a change.
    mutable std::recursive_mutex writeMutex_;
    // Guards the values that are not atomic.
    mutable std::mutex valueMutex_;
    std::weak_ptr<Delegate> delegate_;
    CGRect cropRect_{};

    std::atomic<uint32_t> videoFps_{0};
    std::atomic<int64_t> videoCaptureMode_{0};
    std::atomic<int64_t> videoStreamingQuality_{0};
    std::atomic<float> encodeWidth_{0};
    std::atomic<float> encodeHeight_{0};
    std::atomic<int64_t> videoCameraPosition_{0};
    std::atomic<int64_t> videoCameraOrientation_{0};
    std::atomic<int64_t> videoOutputMode_{0};
    std::atomic<bool> isFlashOn_{false};
    std::atomic<bool> isZoomGestureOn_{false};
    std::atomic<double> zoomScale_{0};
    std::atomic<bool> isFrontPreViewMirroredOn_{false};
    std::atomic<bool> isFrontCodeMirroredOn_{false};
    std::atomic<bool> isSupportedAutoFocus_{false};
    std::atomic<bool> isSupportedManualFocus_{false};
    std::atomic<bool> isSupportedManualFocusFrame_{false};
    std::atomic<int64_t> filterType_{0};
    std::atomic<bool> isSupportedWaterMask_{false};
    std::atomic<int64_t> scaleMode_{0};
    std::atomic<bool> isSupportedFilter_{false};
    std::atomic<bool> isSupportedExternalPreProcessor_{false};
    std::atomic<bool> isSupportedPreProcessor_{false};
    std::atomic<bool> isCaptureScreen_{false};
    std::atomic<int64_t> inputType_{0};
    std::atomic<int64_t> fillMode_{0};
    std::atomic<int64_t> renderType_{0};
    std::atomic<int64_t> shaderType_{0};
};
