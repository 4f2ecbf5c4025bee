#pragma once
// The GPU filter stage: camera node -> beauty group -> adjustment chain -> optional custom
// filter -> filter-type filter -> render sink, all on the image graph's processing queue. Each
// filtered frame reaches the render delegate as a BGRA pixel buffer with its time.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "ImageGraph/IGOutput.h"
#include "Platform/CoreMedia/CMSampleBuffer.h"
#include "Platform/Foundation/NSNotificationCenter.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUAdjustFilter.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUImageBeautifyFilter.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUVideoCamera.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUVideoRender.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoPreProcessorParaCtx.h"

class TRVGIVideoProcessorRenderDelegate {
public:
    virtual ~TRVGIVideoProcessorRenderDelegate() = default;
    virtual void didOutputGPUImageVideoRenderPixelBuffer(const CVPixelBufferRef& pixelBuffer, CMTime frameTime) = 0;
};

class TRVGIVideoProcessorReloadDataDelegate {
public:
    virtual ~TRVGIVideoProcessorReloadDataDelegate() = default;
    virtual void videoProcessorReloadData(const TRVVideoPreProcessorParaCtxPtr& param) = 0;
};

class TRVGIVideoProcessorLogDelegate {
public:
    virtual ~TRVGIVideoProcessorLogDelegate() = default;
    virtual void disOutputVideoProcessorLog(const std::string& line) = 0;
};

class TRVGIVideoProcessor : public TRVGPUImageVideoRenderDelegate,
                            public std::enable_shared_from_this<TRVGIVideoProcessor> {
    struct PrivateTag {};

public:
    static std::shared_ptr<TRVGIVideoProcessor> create(const TRVVideoPreProcessorParaCtxPtr& param,
                                                       std::weak_ptr<TRVGIVideoProcessorLogDelegate> logDelegate);
    TRVGIVideoProcessor(PrivateTag, TRVVideoPreProcessorParaCtxPtr param,
                        std::weak_ptr<TRVGIVideoProcessorLogDelegate> logDelegate);
    ~TRVGIVideoProcessor() override;
    TRVGIVideoProcessor(const TRVGIVideoProcessor&) = delete;
    TRVGIVideoProcessor& operator=(const TRVGIVideoProcessor&) = delete;

    void processVideoSampleBuffer(const CMSampleBufferRef& sampleBuffer);
    // Rebuilds the filter-type filter when the type differs from the stored one.
    void setFilterType(long type);
    void setCustomFilter(const IGNodePtr& filter);
    void setWhiteningFilterIntensity(float value);
    void setSmoothFilterIntensity(float value);
    void adjustBrightness(double value);
    void adjustExposure(double value);
    void adjustContrast(double value);
    void adjustSaturation(double value);
    void adjustHue(double value);
    void adjustSharpness(double value);
    void setCapturePaused(bool paused);
    bool capturePaused() const;
    // Empties the program cache, then purges the framebuffers not in use.
    static void cleanGPUCache();

    void didOutputGPUImageVideoRenderPixelBuffer(const CVPixelBufferRef& pixelBuffer, CMTime frameTime) override;
    void LogOutToConsole(const std::string& line);
    void reloadData();

    void setRenderDelegate(std::weak_ptr<TRVGIVideoProcessorRenderDelegate> d) { renderDelegate_ = std::move(d); }
    void setDataDelegate(std::weak_ptr<TRVGIVideoProcessorReloadDataDelegate> d) { dataDelegate_ = std::move(d); }
    void setLogDelegate(std::weak_ptr<TRVGIVideoProcessorLogDelegate> d) { logDelegate_ = std::move(d); }

    const TRVVideoPreProcessorParaCtxPtr& videoPreParam() const { return videoPreParam_; }
    IGNodePtr customFilter() const;
    const std::shared_ptr<TRVGPUVideoCamera>& videoCamera() const { return videoCamera_; }
    const std::shared_ptr<TRVGPUImageBeautifyFilter>& beautifyFilter() const { return beautifyFilter_; }
    const std::shared_ptr<TRVGPUAdjustFilter>& adjustFilter() const { return adjustFilter_; }
    IGNodePtr filter() const;
    const std::shared_ptr<TRVGPUVideoRenderOutPut>& videoRender() const { return videoRender_; }

private:
    void build();
    // Draws one small frame through the chain so that the first camera frame finds every shader
    // compiled.
    void warmUp();
    void initFilterType(long type);

    TRVVideoPreProcessorParaCtxPtr videoPreParam_;
    std::weak_ptr<TRVGIVideoProcessorRenderDelegate> renderDelegate_;
    std::weak_ptr<TRVGIVideoProcessorReloadDataDelegate> dataDelegate_;
    std::weak_ptr<TRVGIVideoProcessorLogDelegate> logDelegate_;
    std::shared_ptr<TRVGPUVideoCamera> videoCamera_;
    std::shared_ptr<TRVGPUImageBeautifyFilter> beautifyFilter_;
    std::shared_ptr<TRVGPUAdjustFilter> adjustFilter_;
    std::shared_ptr<TRVGPUVideoRenderOutPut> videoRender_;
    mutable std::mutex chainMutex_;  // filter_ and customFilter_ (changed on the caller's thread)
    IGNodePtr customFilter_;
    IGNodePtr filter_;
    std::atomic<bool> warmingUp_{false};
    NSNotificationObserverToken backgroundToken_;
    NSNotificationObserverToken foregroundToken_;
};
using TRVGIVideoProcessorPtr = std::shared_ptr<TRVGIVideoProcessor>;
