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
#include "Video/TRVVideoBasic/Common/TRVCameraParaFields.h"
#include "Video/VideoModule/TRVVideoModule/TRVVideoModuleDefine.h"
#include "Video/VideoModule/TRVVideoModule/TRVVideoModuleParaCtxDelegate.h"

class TRVVideoModuleParaCtx : public TRVCameraParaFields {
public:
    // Plain construction leaves every field zero.
    TRVVideoModuleParaCtx() = default;

    // A new context with the module's defaults and no delegate.
    static std::shared_ptr<TRVVideoModuleParaCtx> defaultVideoParaCtx();

    // Held weakly.
    std::shared_ptr<TRVVideoModuleParaCtxDelegate> delegate() const { return delegate_.get(); }
    void setDelegate(std::weak_ptr<TRVVideoModuleParaCtxDelegate> delegate) { delegate_.set(std::move(delegate)); }

    // Forwarded on every set.
    void setVideoFps(uint32_t fps);
    void setVideoCaptureMode(int64_t mode);
    void setVideoStreamingQuality(int64_t quality);
    void setVideoCameraPosition(int64_t position);
    void setVideoOutputMode(int64_t mode);
    void setIsFlashOn(bool on);
    void setIsZoomGestureOn(bool on);
    void setIsFrontPreViewMirroredOn(bool on);
    void setIsFrontCodeMirroredOn(bool on);
    void setIsSupportedAutoFocus(bool on);
    void setIsSupportedManualFocus(bool on);
    void setIsSupportedManualFocusFrame(bool on);
    bool isSupportedWaterMask() const { return isSupportedWaterMask_.load(); }
    void setIsSupportedWaterMask(bool on);
    int64_t scaleMode() const { return scaleMode_.load(); }
    void setScaleMode(int64_t mode);
    void setIsCaptureScreen(bool on);

    // Forwarded only when the value changes.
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
    TRVWeakDelegate<Delegate> delegate_;
    // Guards the values that are not atomic.
    mutable std::mutex valueMutex_;
    CGRect cropRect_{};

    std::atomic<float> encodeWidth_{0};
    std::atomic<float> encodeHeight_{0};
    std::atomic<int64_t> filterType_{0};
    std::atomic<bool> isSupportedWaterMask_{false};
    std::atomic<int64_t> scaleMode_{0};
    std::atomic<bool> isSupportedFilter_{false};
    std::atomic<bool> isSupportedExternalPreProcessor_{false};
    std::atomic<bool> isSupportedPreProcessor_{false};
    std::atomic<int64_t> inputType_{0};
    std::atomic<int64_t> fillMode_{0};
    std::atomic<int64_t> renderType_{0};
    std::atomic<int64_t> shaderType_{0};
};
