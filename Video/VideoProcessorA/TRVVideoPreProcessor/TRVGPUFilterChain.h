#pragma once
// The chain both GPU filter processors share: camera node -> beauty group -> adjustment chain ->
// optional custom filter -> filter-type filter, all on the image graph's processing queue, with
// the render sink built beside it. A processor decides where the chain's last node leads
// (linkChainOutput) and what it does with the sink's frames.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ImageGraph/IGOutput.h"
#include "Platform/CoreMedia/CMSampleBuffer.h"
#include "Platform/Foundation/NSNotificationCenter.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVCPUFilter/TRVCPUFilterExecution.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUAdjustFilter.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUImageBeautifyFilter.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUVideoCamera.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUVideoRender.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoPreProcessorParaCtx.h"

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

class TRVGPUFilterChain : public TRVGPUImageVideoRenderDelegate, public std::enable_shared_from_this<TRVGPUFilterChain> {
public:
    ~TRVGPUFilterChain() override;
    TRVGPUFilterChain(const TRVGPUFilterChain&) = delete;
    TRVGPUFilterChain& operator=(const TRVGPUFilterChain&) = delete;

    // Rebuilds the filter-type filter when the type differs from the stored one.
    void setFilterType(long type);
    // Takes its place in the chain at the next filter-type build.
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

    // Where frames are filtered: the image graph, or its CPU execution (a processor whose output
    // is the render sink alone; others stay on the graph). A custom filter keeps frames on the
    // graph while it is set.
    void setFilterRoad(TRVFilterRoad road);
    TRVFilterRoad filterRoad() const { return road_.load(); }

    void LogOutToConsole(const std::string& line);
    void reloadData();

    void setDataDelegate(std::weak_ptr<TRVGIVideoProcessorReloadDataDelegate> d) { dataDelegate_ = std::move(d); }
    void setLogDelegate(std::weak_ptr<TRVGIVideoProcessorLogDelegate> d) { logDelegate_ = std::move(d); }

    const TRVVideoPreProcessorParaCtxPtr& videoPreParam() const { return videoPreParam_; }
    IGNodePtr customFilter() const;
    const std::shared_ptr<TRVGPUVideoCamera>& videoCamera() const { return videoCamera_; }
    const std::shared_ptr<TRVGPUImageBeautifyFilter>& beautifyFilter() const { return beautifyFilter_; }
    const std::shared_ptr<TRVGPUAdjustFilter>& adjustFilter() const { return adjustFilter_; }
    IGNodePtr filter() const;
    const std::shared_ptr<TRVGPUVideoRenderOutPut>& videoRender() const { return videoRender_; }

protected:
    TRVGPUFilterChain(TRVVideoPreProcessorParaCtxPtr param, std::weak_ptr<TRVGIVideoProcessorLogDelegate> logDelegate);

    // Builds the nodes and links the chain (after construction, as weak references to the
    // processor are handed out), then draws one small frame through it so that the first camera
    // frame finds every shader compiled.
    void build();
    // Processor parts made after the render sink and before the chain is linked.
    virtual void buildOutputs() {}
    // True when the chain ends in the render sink alone, so the CPU execution can stand in for it.
    virtual bool supportsCPURoad() const { return false; }
    // Links the chain's last node (the filter-type filter; the custom filter or the adjustment
    // chain while there is none) to where frames go.
    virtual void linkChainOutput(const IGNodePtr& last) = 0;

    // Stores the type, makes its filter (an unknown type keeps the present one), links the
    // adjustment chain through the custom filter to it, leads it on, and reports the parameters.
    void initFilterType(long type);
    // Removes every target of the adjustment chain, the custom filter and the filter-type filter.
    void unlinkFilterType();
    // The chain's last node: the filter-type filter, else the custom filter, else the adjustment chain.
    IGNodePtr chainOutput() const;
    // Removes every link of the chain's nodes and releases the sink and the nodes; the processor's
    // own nodes go first (its destructor), this ends the teardown.
    void tearDownChain();

    // A log block that holds the processor weakly.
    std::function<void(const std::string&)> logBlock();
    // True while the construction's warm-up frame passes (its output is delivered to nobody).
    bool warmingUp() const { return warmingUp_.load(); }

    TRVVideoPreProcessorParaCtxPtr videoPreParam_;
    std::weak_ptr<TRVGIVideoProcessorReloadDataDelegate> dataDelegate_;
    std::weak_ptr<TRVGIVideoProcessorLogDelegate> logDelegate_;
    std::shared_ptr<TRVGPUVideoCamera> videoCamera_;
    std::shared_ptr<TRVGPUImageBeautifyFilter> beautifyFilter_;
    std::shared_ptr<TRVGPUAdjustFilter> adjustFilter_;
    std::shared_ptr<TRVGPUVideoRenderOutPut> videoRender_;

private:
    void warmUp();
    // On the GL road the look-up table is uploaded before the first frame reaches it, so that
    // frame can already draw the look-up fused into the pass before.
    void prepareLookupTable();
    // The CPU road's frame handler: filters and delivers the frame, or answers false.
    bool filterOnCPU(const CVPixelBufferRef& frame, CMTime time, const float* conversion);

    mutable std::mutex chainMutex_;  // filter_ and customFilter_ (changed on the caller's thread)
    IGNodePtr customFilter_;
    IGNodePtr filter_;
    std::atomic<bool> warmingUp_{false};
    std::atomic<TRVFilterRoad> road_{TRVFilterRoad::GL};
    std::unique_ptr<TRVCPUFilterExecution> cpuExecution_;  // processing queue only
    NSNotificationObserverToken backgroundToken_;
    NSNotificationObserverToken foregroundToken_;
};
