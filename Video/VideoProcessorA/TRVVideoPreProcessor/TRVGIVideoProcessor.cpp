#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVGIVideoProcessor.h"

#include <cstring>

#include "ImageGraph/IGContext.h"
#include "ImageGraph/IGFramebufferCache.h"
#include "Platform/UIKit/UIApplication.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUBeautyFilter.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUVideoUtil.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoProcessUtil.h"

std::shared_ptr<TRVGIVideoProcessor> TRVGIVideoProcessor::create(
    const TRVVideoPreProcessorParaCtxPtr& param, std::weak_ptr<TRVGIVideoProcessorLogDelegate> logDelegate) {
    auto processor = std::make_shared<TRVGIVideoProcessor>(PrivateTag{}, param, std::move(logDelegate));
    processor->build();
    processor->warmUp();
    return processor;
}

// The software rasteriser compiles each shader for the state of its first draw; a first camera
// frame would carry all of that (seconds on a loaded machine) while the camera's next frames are
// dropped. A small frame through the chain at construction takes the cost before the camera runs;
// it is delivered to nobody.
void TRVGIVideoProcessor::warmUp() {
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
    CreateSampleBuffer(pixels, &sample, CMSampleTimingInfo{CMTimeMake(1, 30), CMTimeMake(0, 30), kCMTimeInvalid});
    if (!sample) return;
    warmingUp_.store(true);
    if (videoCamera_->processVideoSampleBuffer(sample) == 0) runSynchronouslyOnVideoProcessingQueue([] {});
    warmingUp_.store(false);
}

TRVGIVideoProcessor::TRVGIVideoProcessor(PrivateTag, TRVVideoPreProcessorParaCtxPtr param,
                                         std::weak_ptr<TRVGIVideoProcessorLogDelegate> logDelegate)
    : videoPreParam_(param ? std::move(param) : std::make_shared<TRVVideoPreProcessorParaCtx>()),
      logDelegate_(std::move(logDelegate)) {}

void TRVGIVideoProcessor::build() {
    std::weak_ptr<TRVGIVideoProcessor> weakSelf = weak_from_this();
    auto logBlock = [weakSelf](const std::string& line) {
        if (auto self = weakSelf.lock()) self->LogOutToConsole(line);
    };
    videoCamera_ = std::make_shared<TRVGPUVideoCamera>(videoPreParam_->mode);
    videoCamera_->setLogOutToConsole(logBlock);
    beautifyFilter_ = std::make_shared<TRVGPUImageBeautifyFilter>();
    adjustFilter_ = std::make_shared<TRVGPUAdjustFilter>();
    videoRender_ = std::make_shared<TRVGPUVideoRenderOutPut>(videoPreParam_->mode);
    videoRender_->setDelegate(weakSelf);
    videoRender_->setLogOutToConsole(logBlock);
    videoCamera_->addTarget(beautifyFilter_);
    beautifyFilter_->addTarget(adjustFilter_);
    initFilterType(videoPreParam_->filterType);

    auto center = NSNotificationCenter::defaultCenter();
    backgroundToken_ = center->addObserver(UIApplicationDidEnterBackgroundNotification, [weakSelf](const NSNotification&) {
        if (auto self = weakSelf.lock()) self->setCapturePaused(true);
    });
    foregroundToken_ = center->addObserver(UIApplicationWillEnterForegroundNotification, [weakSelf](const NSNotification&) {
        if (auto self = weakSelf.lock()) self->setCapturePaused(false);
    });
}

TRVGIVideoProcessor::~TRVGIVideoProcessor() {
    auto center = NSNotificationCenter::defaultCenter();
    center->removeObserver(backgroundToken_);
    center->removeObserver(foregroundToken_);
    IGNodePtr filter, custom;
    {
        std::lock_guard lock(chainMutex_);
        filter = std::move(filter_);
        custom = std::move(customFilter_);
    }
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
    cleanGPUCache();
}

void TRVGIVideoProcessor::initFilterType(long type) {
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
        if (!image) LogOutToConsole("please add TRVVideoFilter.bundle!!!");
        next = std::make_shared<TRVGPUBeautyFilter>(image);
    }
    IGNodePtr custom;
    IGNodePtr filter;
    {
        std::lock_guard lock(chainMutex_);
        if (next) filter_ = next;
        custom = customFilter_;
        filter = filter_;
    }
    if (filter) {
        if (custom) {
            adjustFilter_->addTarget(custom);
            custom->addTarget(filter);
        } else {
            adjustFilter_->addTarget(filter);
        }
        filter->addTarget(videoRender_);
    } else {
        // No filter-type filter yet (an unknown type at construction): the chain ends at the sink.
        if (custom) {
            adjustFilter_->addTarget(custom);
            custom->addTarget(videoRender_);
        } else {
            adjustFilter_->addTarget(videoRender_);
        }
    }
    reloadData();
}

void TRVGIVideoProcessor::setFilterType(long type) {
    if (type == videoPreParam_->filterType) return;
    adjustFilter_->removeAllTargets();
    if (auto custom = customFilter()) custom->removeAllTargets();
    if (auto filter = this->filter()) filter->removeAllTargets();
    initFilterType(type);
}

void TRVGIVideoProcessor::setCustomFilter(const IGNodePtr& filter) {
    IGNodePtr previous;
    {
        std::lock_guard lock(chainMutex_);
        previous = customFilter_;
        customFilter_ = filter;
    }
    if (previous) previous->removeAllTargets();
}

IGNodePtr TRVGIVideoProcessor::customFilter() const {
    std::lock_guard lock(chainMutex_);
    return customFilter_;
}

IGNodePtr TRVGIVideoProcessor::filter() const {
    std::lock_guard lock(chainMutex_);
    return filter_;
}

void TRVGIVideoProcessor::processVideoSampleBuffer(const CMSampleBufferRef& sampleBuffer) {
    videoCamera_->processVideoSampleBuffer(sampleBuffer);
}

void TRVGIVideoProcessor::setWhiteningFilterIntensity(float value) { beautifyFilter_->setWhiteningFilterIntensity(value); }
void TRVGIVideoProcessor::setSmoothFilterIntensity(float value) { beautifyFilter_->setSmoothFilterIntensity(value); }
void TRVGIVideoProcessor::adjustBrightness(double value) { adjustFilter_->adjustBrightness(value); }
void TRVGIVideoProcessor::adjustExposure(double value) { adjustFilter_->adjustExposure(value); }
void TRVGIVideoProcessor::adjustContrast(double value) { adjustFilter_->adjustContrast(value); }
void TRVGIVideoProcessor::adjustSaturation(double value) { adjustFilter_->adjustSaturation(value); }
void TRVGIVideoProcessor::adjustHue(double value) { adjustFilter_->adjustHue(value); }
void TRVGIVideoProcessor::adjustSharpness(double value) { adjustFilter_->adjustSharpness(value); }
void TRVGIVideoProcessor::setCapturePaused(bool paused) { videoCamera_->setCapturePaused(paused); }
bool TRVGIVideoProcessor::capturePaused() const { return videoCamera_->capturePaused(); }

void TRVGIVideoProcessor::cleanGPUCache() {
    auto& context = IGContext::sharedImageProcessingContext();
    context.clearProgramCache();
    context.framebufferCache().purgeAllUnassignedFramebuffers();
}

void TRVGIVideoProcessor::didOutputGPUImageVideoRenderPixelBuffer(const CVPixelBufferRef& pixelBuffer,
                                                                  CMTime frameTime) {
    if (warmingUp_.load()) return;
    if (auto receiver = renderDelegate_.lock()) receiver->didOutputGPUImageVideoRenderPixelBuffer(pixelBuffer, frameTime);
}

void TRVGIVideoProcessor::LogOutToConsole(const std::string& line) {
    if (auto receiver = logDelegate_.lock()) receiver->disOutputVideoProcessorLog(line);
}

void TRVGIVideoProcessor::reloadData() {
    if (auto receiver = dataDelegate_.lock()) receiver->videoProcessorReloadData(videoPreParam_);
}
