#pragma once
// The filter stage's parameters. Six setters tell the delegate about changes that move the
// mirroring or the crop; the others only store. The video manager writes them from the facade's
// thread and from the camera's queues, hence every field is atomic.

#include <atomic>
#include <memory>

class TRVVideoPreProcessorParaCtxDelegate {
public:
    virtual ~TRVVideoPreProcessorParaCtxDelegate() = default;
    virtual void switchCameraChangeMirrored() = 0;
    virtual void setFrontPreViewMirroredOn() = 0;
    virtual void setFrontCodeMirroredOn() = 0;
    virtual void changeCrop() = 0;
};

class TRVVideoPreProcessorParaCtx {
public:
    // Every field zero or NO.
    TRVVideoPreProcessorParaCtx() = default;
    // The documented defaults (mode 1, watermarks on, scale mode 1, quality 4, front camera,
    // front preview mirrored).
    static std::shared_ptr<TRVVideoPreProcessorParaCtx> defaultVideoPreProcessorParaCtx();

    std::shared_ptr<TRVVideoPreProcessorParaCtxDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<TRVVideoPreProcessorParaCtxDelegate> delegate) { delegate_ = std::move(delegate); }

    std::atomic<long> mode{0};
    std::atomic<long> filterType{0};
    std::atomic<bool> isSupportedWaterMask{false};
    std::atomic<float> EncodeWidth{0};
    std::atomic<float> EncodeHeight{0};

    long scaleMode() const { return scaleMode_; }
    void setScaleMode(long value);
    long videoProcessQuality() const { return videoProcessQuality_; }
    void setVideoProcessQuality(long value);
    long videoProcessOrientation() const { return videoProcessOrientation_; }
    void setVideoProcessOrientation(long value);
    long videoPosition() const { return videoPosition_; }
    void setVideoPosition(long value);
    bool isFrontPreViewMirroredOn() const { return isFrontPreViewMirroredOn_; }
    void setIsFrontPreViewMirroredOn(bool value);
    bool isFrontCodeMirroredOn() const { return isFrontCodeMirroredOn_; }
    void setIsFrontCodeMirroredOn(bool value);

private:
    std::weak_ptr<TRVVideoPreProcessorParaCtxDelegate> delegate_;
    std::atomic<long> scaleMode_{0};
    std::atomic<long> videoProcessQuality_{0};
    std::atomic<long> videoProcessOrientation_{0};
    std::atomic<long> videoPosition_{0};
    std::atomic<bool> isFrontPreViewMirroredOn_{false};
    std::atomic<bool> isFrontCodeMirroredOn_{false};
};
using TRVVideoPreProcessorParaCtxPtr = std::shared_ptr<TRVVideoPreProcessorParaCtx>;
