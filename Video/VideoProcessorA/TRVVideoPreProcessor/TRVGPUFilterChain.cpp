/*
 * Builds and runs the filter chain the GPU processors share. build() makes the camera, beauty,
 * adjustment and render nodes, links them, picks the CPU or GL road, subscribes to the app's
 * background and foreground changes, and pushes one warm-up frame. The filter-type and
 * custom-filter slots are guarded by chainMutex_ and can be swapped from the caller's thread;
 * relinking goes through unlinkFilterType, then initFilterType. On the CPU road the camera's frame
 * handler sends frames to filterOnCPU, which filters them off the graph or declines. Every
 * callback handed out holds the chain weakly.
 */
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVGPUFilterChain.h"

#include <cstring>

#include "ImageGraph/IGContext.h"
#include "ImageGraph/IGFramebufferCache.h"
#include "ImageGraph/IGStockFilters.h"
#include "Platform/UIKit/UIApplication.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUBeautyFilter.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUVideoUtil.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoProcessUtil.h"

TRVGPUFilterChain::TRVGPUFilterChain(TRVVideoPreProcessorParaCtxPtr param,
                                     std::weak_ptr<TRVGIVideoProcessorLogDelegate> logDelegate)
    : videoPreParam_(param ? std::move(param) : std::make_shared<TRVVideoPreProcessorParaCtx>()),
      logDelegate_(std::move(logDelegate)) {}

std::function<void(const std::string&)> TRVGPUFilterChain::logBlock() {
    std::weak_ptr<TRVGPUFilterChain> weakSelf = weak_from_this();
    // The block holds the chain weakly, so lines logged after the chain is destroyed are dropped.
    return [weakSelf](const std::string& line) {
        if (auto self = weakSelf.lock()) self->LogOutToConsole(line);
    };
}

void TRVGPUFilterChain::build() {
    // weak_from_this needs an owning shared_ptr, and buildOutputs and linkChainOutput must reach
    // the derived class; both hold only because build runs after construction.
    std::weak_ptr<TRVGPUFilterChain> weakSelf = weak_from_this();
    videoCamera_ = std::make_shared<TRVGPUVideoCamera>(videoPreParam_->mode);
    videoCamera_->setLogOutToConsole(logBlock());
    beautifyFilter_ = std::make_shared<TRVGPUImageBeautifyFilter>();
    adjustFilter_ = std::make_shared<TRVGPUAdjustFilter>();
    videoRender_ = std::make_shared<TRVGPUVideoRenderOutPut>(videoPreParam_->mode);
    videoRender_->setDelegate(weakSelf);
    videoRender_->setLogOutToConsole(logBlock());
    // Runs after the sink exists and before any link is made.
    buildOutputs();
    videoCamera_->addTarget(beautifyFilter_);
    beautifyFilter_->addTarget(adjustFilter_);
    // Links adjust, then the custom filter, then the filter-type filter, then the output, and
    // reports the parameters.
    initFilterType(videoPreParam_->filterType);
    // Only a processor whose output is the sink alone switches to the chosen road; others keep the
    // GL default.
    if (supportsCPURoad()) setFilterRoad(TRVChosenFilterRoad());

    auto center = NSNotificationCenter::defaultCenter();
    // Capture pauses when the app enters the background and resumes as it returns to the
    // foreground.
    backgroundToken_ = center->addObserver(UIApplicationDidEnterBackgroundNotification, [weakSelf](const NSNotification&) {
        if (auto self = weakSelf.lock()) self->setCapturePaused(true);
    });
    foregroundToken_ = center->addObserver(UIApplicationWillEnterForegroundNotification, [weakSelf](const NSNotification&) {
        if (auto self = weakSelf.lock()) self->setCapturePaused(false);
    });
    warmUp();
}

// The software rasteriser compiles each shader for the state of its first draw; a first camera
// frame would carry all of that (seconds on a loaded machine) while the camera's next frames are
// dropped. A small frame through the chain at construction takes the cost before the camera runs;
// it is delivered to nobody.
void TRVGPUFilterChain::warmUp() {
    // A 16 x 16 full-range biplanar buffer is filled with fixed luma and chroma bytes. If creation
    // fails, the warm-up is skipped silently.
    CVPixelBufferRef pixels;
    if (CVPixelBufferCreate(16, 16, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr, &pixels) != kCVReturnSuccess)
        return;
    CVPixelBufferLockBaseAddress(pixels, 0);
    for (size_t plane = 0; plane < CVPixelBufferGetPlaneCount(pixels); ++plane) {
        std::memset(CVPixelBufferGetBaseAddressOfPlane(pixels, plane), plane == 0 ? 16 : 128,
                    CVPixelBufferGetBytesPerRowOfPlane(pixels, plane) * CVPixelBufferGetHeightOfPlane(pixels, plane));
    }
    CVPixelBufferUnlockBaseAddress(pixels, 0);
    CMSampleBufferRef sample;
    // The timing is a 1/30 s duration at presentation time zero, with no decode time.
    CreateSampleBuffer(pixels, &sample, CMSampleTimingInfo{CMTimeMake(1, 30), CMTimeMake(0, 30), kCMTimeInvalid});
    if (!sample) return;
    // On the GL road the camera's own range is compiled too (the warm-up frame is full range), and
    // the look-up table is there before the frame, which then draws the look-up fused.
    if (road_.load() == TRVFilterRoad::GL) {
        videoCamera_->prepareConversionProgram();
        prepareLookupTable();
    }
    // While warmingUp_ is set, the delivered frame is dropped. When processVideoSampleBuffer
    // answers 0, an empty block runs synchronously on the processing queue, keeping the flag set
    // until the queue reaches it.
    warmingUp_.store(true);
    if (videoCamera_->processVideoSampleBuffer(sample) == 0) runSynchronouslyOnVideoProcessingQueue([] {});
    warmingUp_.store(false);
}

void TRVGPUFilterChain::setFilterRoad(TRVFilterRoad road) {
    // A CPU request on a processor without the CPU road is ignored, and the road stays as it was.
    if (road == TRVFilterRoad::CPU && !supportsCPURoad()) return;
    road_.store(road);
    if (road == TRVFilterRoad::GL) {
        // An empty handler means no CPU handling, so the graph draws every frame.
        videoCamera_->setFrameHandler({});
        prepareLookupTable();
        return;
    }
    std::weak_ptr<TRVGPUFilterChain> weakSelf = weak_from_this();
    // Answers false once the chain is gone, the same answer filterOnCPU gives when it declines.
    videoCamera_->setFrameHandler([weakSelf](const CVPixelBufferRef& frame, CMTime time, const float* conversion) {
        const auto self = weakSelf.lock();
        return self && self->filterOnCPU(frame, time, conversion);
    });
}

bool TRVGPUFilterChain::filterOnCPU(const CVPixelBufferRef& frame, CMTime time, const float* conversion) {
    // Each check declines before anything is allocated. A custom filter, a chain the CPU execution
    // cannot run, or a frame it does not take all return false. The execution itself is made on
    // the first accepted frame.
    if (customFilter()) return false;
    const TRVCPUFilterExecution::Chain chain{beautifyFilter_, adjustFilter_, filter()};
    if (!TRVCPUFilterExecution::supports(chain)) return false;
    if (!TRVCPUFilterExecution::takes(frame)) return false;
    if (!cpuExecution_) cpuExecution_ = std::make_unique<TRVCPUFilterExecution>();
    // No buffer (every one still held by receivers): the frame is dropped, never drawn over one.
    CVPixelBufferRef filtered = cpuExecution_->process(chain, frame, conversion);
    // Returning true consumes the frame even though nothing is delivered.
    if (!filtered) return true;
    didOutputGPUImageVideoRenderPixelBuffer(filtered, time);
    return true;
}

TRVGPUFilterChain::~TRVGPUFilterChain() {
    auto center = NSNotificationCenter::defaultCenter();
    // The observers' blocks hold only weak references, so a notification arriving during
    // destruction finds nothing to lock.
    center->removeObserver(backgroundToken_);
    center->removeObserver(foregroundToken_);
    cleanGPUCache();
}

void TRVGPUFilterChain::tearDownChain() {
    IGNodePtr filter, custom;
    {
        // The two slots are moved out under the lock and unlinked after it is released, so
        // removeAllTargets never runs while the mutex is held.
        std::lock_guard lock(chainMutex_);
        filter = std::move(filter_);
        custom = std::move(customFilter_);
    }
    // Targets are removed from the chain's end back to the camera; only then are the sink and the
    // nodes released.
    if (filter) filter->removeAllTargets();
    if (custom) custom->removeAllTargets();
    if (adjustFilter_) adjustFilter_->removeAllTargets();
    if (beautifyFilter_) beautifyFilter_->removeAllTargets();
    if (videoCamera_) videoCamera_->removeAllTargets();
    videoRender_.reset();
    filter.reset();
    custom.reset();
    adjustFilter_.reset();
    beautifyFilter_.reset();
    videoCamera_.reset();
}

void TRVGPUFilterChain::initFilterType(long type) {
    // The type is stored even when unknown, so a second setFilterType with it does nothing.
    videoPreParam_->filterType = type;
    IGNodePtr next;
    const char* imageName = nullptr;
    switch (type) {
        case 0: next = std::make_shared<IGPassthroughFilter>(); break;
        case 1: next = std::make_shared<IGSepiaFilter>(); break;
        case 2: imageName = "lookup_velorin.png"; break;
        case 3: imageName = "meiyan1.jpg"; break;
        case 4: imageName = "meiyan2.jpg"; break;
        default: break;  // the present filter stays
    }
    if (imageName) {
        auto image = TRVVideoProcessUtil::filterBundleImage(imageName);
        // A missing image is only logged; the beauty filter is still built with whatever
        // filterBundleImage returned.
        if (!image) LogOutToConsole("please add TRVVideoFilter.bundle!!!");
        next = std::make_shared<TRVGPUBeautyFilter>(image);
    }
    IGNodePtr custom;
    IGNodePtr filter;
    {
        std::lock_guard lock(chainMutex_);
        // Only a known type replaces filter_. For example, type 9 with sepia in place stores 9 and
        // relinks sepia. Both slots are copied under one lock, so the links below use a consistent
        // pair.
        if (next) filter_ = next;
        custom = customFilter_;
        filter = filter_;
    }
    // Without a filter-type filter yet (an unknown type at construction) the chain ends earlier.
    IGNodePtr last = adjustFilter_;
    // With a custom filter and a sepia filter the links run adjust, custom, sepia, output; with
    // neither, adjust links straight to the output.
    if (custom) {
        last->addTarget(custom);
        last = custom;
    }
    if (filter) {
        last->addTarget(filter);
        last = filter;
    }
    linkChainOutput(last);
    reloadData();
}

void TRVGPUFilterChain::unlinkFilterType() {
    // Clears every link initFilterType makes, so relinking does not leave the old filter as a
    // second target.
    adjustFilter_->removeAllTargets();
    if (auto custom = customFilter()) custom->removeAllTargets();
    if (auto filter = this->filter()) filter->removeAllTargets();
}

IGNodePtr TRVGPUFilterChain::chainOutput() const {
    std::lock_guard lock(chainMutex_);
    if (filter_) return filter_;
    if (customFilter_) return customFilter_;
    return adjustFilter_;
}

void TRVGPUFilterChain::setFilterType(long type) {
    // An unchanged type returns early and never relinks. On the GL road the new filter's table is
    // uploaded right after relinking.
    if (type == videoPreParam_->filterType) return;
    unlinkFilterType();
    initFilterType(type);
    if (road_.load() == TRVFilterRoad::GL) prepareLookupTable();
}

void TRVGPUFilterChain::prepareLookupTable() {
    // Only a TRVGPUBeautyFilter has a table; sepia, passthrough or an empty slot make the cast
    // null, and nothing happens.
    if (const auto beauty = std::dynamic_pointer_cast<TRVGPUBeautyFilter>(filter())) beauty->prepareLookupPicture();
}

void TRVGPUFilterChain::setCustomFilter(const IGNodePtr& filter) {
    IGNodePtr previous;
    {
        std::lock_guard lock(chainMutex_);
        // The new filter is only stored, and joins the chain at the next initFilterType; the
        // previous one loses its targets at once.
        previous = customFilter_;
        customFilter_ = filter;
    }
    if (previous) previous->removeAllTargets();
}

IGNodePtr TRVGPUFilterChain::customFilter() const {
    std::lock_guard lock(chainMutex_);
    return customFilter_;
}

IGNodePtr TRVGPUFilterChain::filter() const {
    std::lock_guard lock(chainMutex_);
    return filter_;
}

// Whitening and smoothing go to the beauty group, the six adjust calls to the adjustment chain,
// and pausing to the camera.
void TRVGPUFilterChain::setWhiteningFilterIntensity(float value) { beautifyFilter_->setWhiteningFilterIntensity(value); }
void TRVGPUFilterChain::setSmoothFilterIntensity(float value) { beautifyFilter_->setSmoothFilterIntensity(value); }
void TRVGPUFilterChain::adjustBrightness(double value) { adjustFilter_->adjustBrightness(value); }
void TRVGPUFilterChain::adjustExposure(double value) { adjustFilter_->adjustExposure(value); }
void TRVGPUFilterChain::adjustContrast(double value) { adjustFilter_->adjustContrast(value); }
void TRVGPUFilterChain::adjustSaturation(double value) { adjustFilter_->adjustSaturation(value); }
void TRVGPUFilterChain::adjustHue(double value) { adjustFilter_->adjustHue(value); }
void TRVGPUFilterChain::adjustSharpness(double value) { adjustFilter_->adjustSharpness(value); }
void TRVGPUFilterChain::setCapturePaused(bool paused) { videoCamera_->setCapturePaused(paused); }
bool TRVGPUFilterChain::capturePaused() const { return videoCamera_->capturePaused(); }

void TRVGPUFilterChain::cleanGPUCache() {
    // Nothing was drawn: making the context only to purge it would load the whole GL stack.
    if (!IGContext::sharedContextExists()) return;
    auto& context = IGContext::sharedImageProcessingContext();
    context.clearProgramCache();
    context.framebufferCache().purgeAllUnassignedFramebuffers();
}

void TRVGPUFilterChain::LogOutToConsole(const std::string& line) {
    // Lines are dropped when the log delegate is gone.
    if (auto receiver = logDelegate_.lock()) receiver->disOutputVideoProcessorLog(line);
}

void TRVGPUFilterChain::reloadData() {
    // Reports the shared parameter context, including the stored filter type, to the data delegate
    // if it still exists.
    if (auto receiver = dataDelegate_.lock()) receiver->videoProcessorReloadData(videoPreParam_);
}
