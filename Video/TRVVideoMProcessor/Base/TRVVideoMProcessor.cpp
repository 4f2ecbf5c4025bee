/*
 * Takes camera pictures on the caller's thread, works out the centred crop under the mutex, wraps
 * picture and crop into a render frame and posts it to the processing queue, where the head draws
 * it. setupDisplayView picks the head once: the Metal view or the GL view. The head reports back
 * through the TRVVideoViewDelegate overrides at the end, which pass each result to the delegate if
 * one is still alive. currentSize_, cropRegion_, param_ and both delegates are shared under
 * mutex_, while isNeedUpdate_ is an atomic flag raised by switchVideoScaleModel and consumed by
 * the next frame. The switches and watermark calls write the param object and the shared
 * configuration manager.
 */
#include "Video/TRVVideoMProcessor/Base/TRVVideoMProcessor.h"

#include <pthread.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/NSLog.h"
#include "Platform/OpenGLES/EAGLExitGate.h"
#include "Platform/UIKit/UIDevice.h"
#include "Video/TRVVideoBasic/Common/TRVPixelBuffer.h"
#include "Video/TRVVideoBasic/Common/TRVVideoRenderFrame.h"
#include "Video/TRVVideoMProcessor/Base/TRVConfigurationManager.h"
#include "Video/TRVVideoMProcessor/Base/TRVMPUtil.h"
#include "Video/TRVVideoMProcessor/Metal/TRVMPVideoView.h"
#include "Video/TRVVideoMProcessor/OpenGL/TRVMPEAGLVideoView.h"

namespace {

// The system version read as a number ("11.4" → 11.4; 0 when unreadable).
double systemVersion() {
    const std::string version = UIDevice::currentDevice()->systemVersion();
    // strtod reads the leading number and stops at the second dot, so "12.1.4" gives 12.1.
    return std::strtod(version.c_str(), nullptr);
}

// Nanoseconds of a frame time, truncated; 0 for a time that is not a finite number.
int64_t timeStampNs(CMTime frameTime) {
    const double ns = CMTimeGetSeconds(frameTime) * 1000000000.0;
    if (!std::isfinite(ns)) return 0;
    // Out-of-range doubles are clamped because converting them to int64_t is undefined; in range,
    // 1.5 s gives 1 500 000 000 ns.
    if (ns >= static_cast<double>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
    if (ns <= static_cast<double>(std::numeric_limits<int64_t>::min())) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(ns);
}

void nameProcessingThread() {
    // Queue threads are reused, so each thread sets its name once and skips the call afterwards.
    thread_local bool named = false;
    if (named) return;
    pthread_setname_np(pthread_self(), "TRVVideoMProces");  // "TRVVideoMProcessor", cut to 15
    named = true;
}

}  // namespace

std::shared_ptr<TRVVideoMProcessor> TRVVideoMProcessor::initWithParaCtx(
    std::shared_ptr<TRVVideoMProcessorParam> param, std::weak_ptr<TRVVideoMProcessorLogDelegate> logDelegate) {
    if (!param) param = std::make_shared<TRVVideoMProcessorParam>();
    // setupDisplayView must run only after make_shared, because it calls shared_from_this, which
    // needs an owning shared_ptr.
    auto processor = std::make_shared<TRVVideoMProcessor>(std::move(param), std::move(logDelegate), Key{});
    // Only the GL view can fail here; the half-built processor is then freed, and with head_ null
    // its destructor posts nothing.
    if (!processor->setupDisplayView()) return nullptr;
    return processor;
}

TRVVideoMProcessor::TRVVideoMProcessor(std::shared_ptr<TRVVideoMProcessorParam> param,
                                       std::weak_ptr<TRVVideoMProcessorLogDelegate> logDelegate, Key)
    : logDelegate_(std::move(logDelegate)), param_(std::move(param)) {}

// Moving the views into the block makes their last release happen on the processing queue. The
// head is the same object as one of the two views, so the one in use is freed at its own reset,
// not at head.reset.
TRVVideoMProcessor::~TRVVideoMProcessor() {
    // The head's GL objects belong to the processing context, which lives on the processing queue.
    if (head_) {
        // Gated: at exit the views are kept rather than released after EGL is gone.
        dispatch_async(TRVConfigurationManager::sharedConfigurationManager()->mpQueue(),
                       EAGLExitGate::gated([gl = std::move(displayView_), metal = std::move(metalView_),
                                            head = std::move(head_)]() mutable {
                           head.reset();
                           metal.reset();
                           gl.reset();
                       }));
    }
}

bool TRVVideoMProcessor::setupDisplayView() {
    // For example "11.4" selects OpenGL ES and "12.0" selects Metal.
    const bool metal = systemVersion() >= 12.0;
    // setMetalProcess comes first so the param given to createParam already carries the back-end
    // choice.
    param_->setMetalProcess(metal);
    TRVConfigurationManager::sharedConfigurationManager()->createParam(param_);

    // The views keep the processor only weakly, so the processor owning its view makes no
    // ownership cycle.
    std::weak_ptr<TRVVideoViewDelegate> self = shared_from_this();
    if (metal) {
        metalView_ = TRVMPVideoView::init();
        metalView_->setDelegate(self);
        head_ = metalView_;
    } else {
        displayView_ = TRVMPEAGLVideoView::init();
        if (!displayView_) return false;
        displayView_->setDelegate(self);
        head_ = displayView_;
    }
    head_->setShaderType(param_->shaderType());
    head_->setFlipMode(0);
    head_->setRotation(param_->rotation());
    return true;
}

// ---- frames ----

void TRVVideoMProcessor::processVideoSampleBuffer(const CMSampleBufferRef& sampleBuffer) {
    // Anything but exactly one valid, ready sample is dropped without a message.
    if (CMSampleBufferGetNumSamples(sampleBuffer) != 1 || !CMSampleBufferIsValid(sampleBuffer) ||
        !CMSampleBufferDataIsReady(sampleBuffer)) {
        return;
    }
    auto imageBuffer = CMSampleBufferGetImageBuffer(sampleBuffer);
    if (!imageBuffer) return;
    processVideoPixelBuffer(imageBuffer, CMSampleBufferGetPresentationTimeStamp(sampleBuffer));
}

bool TRVVideoMProcessor::checkSizeWithVideoFrame(const CVPixelBufferRef& pixelBuffer) {
    const bool planar = CVPixelBufferIsPlanar(pixelBuffer);
    // A planar buffer reports its size per plane, and plane 0 is the full-size one: a 1920×1080
    // bi-planar picture gives 1920×1080 here.
    const auto width = planar ? CVPixelBufferGetWidthOfPlane(pixelBuffer, 0) : CVPixelBufferGetWidth(pixelBuffer);
    const auto height = planar ? CVPixelBufferGetHeightOfPlane(pixelBuffer, 0) : CVPixelBufferGetHeight(pixelBuffer);
    const CGSize size = CGSizeMake(static_cast<double>(width), static_cast<double>(height));
    std::lock_guard<std::mutex> lock(mutex_);
    // currentSize_ starts at 0×0, so the first non-empty picture always counts as a change.
    if (size == currentSize_) return false;
    currentSize_ = size;
    return true;
}

void TRVVideoMProcessor::processVideoPixelBuffer(const CVPixelBufferRef& pixelBuffer, CMTime frameTime) {
    if (!pixelBuffer || !head_) return;
    const bool sizeChanged = checkSizeWithVideoFrame(pixelBuffer);
    // exchange clears the flag as it reads it, so one scale-mode switch causes exactly one
    // recompute.
    const bool needUpdate = isNeedUpdate_.exchange(false);

    CGSize size;
    CGRect crop;
    bool usable;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (sizeChanged || needUpdate) {
            cropRegion_ = TRVMPUtil::cropRegionWithVideoModuleParaCtx(*param_, currentSize_);
            // Only a crop that lies inside the picture with even sides reaches the GPU.
            if (TRVMPUtil::isUsableCropRegion(cropRegion_, currentSize_)) head_->setSize(cropRegion_.size);
        }
        size = currentSize_;
        crop = cropRegion_;
        // Checked on every frame, not only when recomputed: an unusable crop stays in cropRegion_
        // and keeps dropping frames until the size or mode changes.
        usable = TRVMPUtil::isUsableCropRegion(crop, size);
    }
    // The head may take a new size later than setSize is called. For example, after a switch from
    // a 1280×720 crop to 720×720, frames are dropped until headFrameSize reports 720×720.
    if (!usable || headFrameSize() != crop.size) return;

    // The crop's sides are even integers and its origin is rounded to whole pixels, so these casts
    // lose nothing.
    auto buffer = std::make_shared<TRVPixelBuffer>(
        pixelBuffer, static_cast<int64_t>(size.width), static_cast<int64_t>(size.height),
        static_cast<int64_t>(crop.size.width), static_cast<int64_t>(crop.size.height),
        static_cast<int64_t>(crop.origin.x), static_cast<int64_t>(crop.origin.y));
    // Rotation, flip and fill are taken from the head when the frame is posted, not when it is
    // drawn.
    auto frame = std::make_shared<TRVVideoRenderFrame>(
        std::move(buffer), static_cast<TRVVideoRotation>(head_->rotation()),
        static_cast<TRVVideoFlipMode>(head_->flipMode()), static_cast<TRVFillModeType>(head_->fillMode()),
        timeStampNs(frameTime));
    frame->setFrameTime(frameTime);

    // If the processor is destroyed before the block runs, lock fails and the frame is dropped.
    std::weak_ptr<TRVVideoMProcessor> weakSelf = weak_from_this();
    dispatch_async(TRVConfigurationManager::sharedConfigurationManager()->mpQueue(),
                   EAGLExitGate::gated([weakSelf, frame = std::move(frame)]() mutable {
                       nameProcessingThread();
                       if (auto self = weakSelf.lock()) self->head_->renderFrame(std::move(frame));
                   }));
}

// ---- switches ----

void TRVVideoMProcessor::switchVideoScaleModel(int64_t scaleMode) {
    // The mode is written before the atomic flag is raised, so the frame that consumes the flag
    // also sees the new mode.
    param()->setScaleMode(scaleMode);
    isNeedUpdate_.store(true);
}

void TRVVideoMProcessor::switchPreviewMirrored(bool on) {
    param()->setPreviewMirrored(on);
    // Both the param object and the shared configuration take the value.
    TRVConfigurationManager::sharedConfigurationManager()->switchPreviewMirrored(on);
}

void TRVVideoMProcessor::switchEncodeMirrored(bool on) {
    param()->setEncodeMirrored(on);
    TRVConfigurationManager::sharedConfigurationManager()->switchEncodeMirrored(on);
}

void TRVVideoMProcessor::switchVideoRotation(int64_t rotation) {
    auto p = param();
    // An unchanged rotation leaves the head and the param untouched.
    if (rotation == p->rotation()) return;
    if (head_) head_->setRotation(rotation);
    p->setRotation(rotation);
}

// ---- watermarks ----

bool TRVVideoMProcessor::addWaterMark(std::shared_ptr<UIImage> image, CGRect rect, int64_t location) {
    // A refused rectangle passes nothing to the configuration; the image itself is not checked
    // here.
    if (!TRVMPUtil::isUsableWaterMarkRect(rect)) {
        NSLog("TRVVideoMProcessor: watermark rect (%.2f, %.2f, %.2f, %.2f) refused", rect.origin.x, rect.origin.y,
              rect.size.width, rect.size.height);
        return false;
    }
    auto mark = std::make_shared<TRVMPVideoSWaterMark>();
    mark->image = std::move(image);
    mark->rect = rect;
    mark->location = location;
    TRVConfigurationManager::sharedConfigurationManager()->addWaterMark(std::move(mark));
    return true;
}

bool TRVVideoMProcessor::addDynamicWaterMarks(std::vector<std::shared_ptr<UIImage>> images, uint32_t fpsCount,
                                              bool loop, CGRect rect, int64_t location) {
    if (!TRVMPUtil::isUsableWaterMarkRect(rect)) {
        NSLog("TRVVideoMProcessor: watermark rect (%.2f, %.2f, %.2f, %.2f) refused", rect.origin.x, rect.origin.y,
              rect.size.width, rect.size.height);
        return false;
    }
    auto marks = std::make_shared<TRVMPVideoDWaterMark>();
    marks->imageArray = std::move(images);
    // Each image of the sequence stays for fpsCount draws.
    marks->count = fpsCount;
    marks->looped = loop;
    marks->rect = rect;
    marks->location = location;
    TRVConfigurationManager::sharedConfigurationManager()->addDynamicWaterMarks(std::move(marks));
    return true;
}

void TRVVideoMProcessor::closePreviewWaterMark(bool close) {
    TRVConfigurationManager::sharedConfigurationManager()->closePreviewWaterMark(close);
}

void TRVVideoMProcessor::closePreviewDynamicWaterMark(bool close) {
    TRVConfigurationManager::sharedConfigurationManager()->closePreviewDynamicWaterMark(close);
}

void TRVVideoMProcessor::cleanWaterMark() { TRVConfigurationManager::sharedConfigurationManager()->cleanWaterMark(); }

// ---- accessors ----

std::shared_ptr<TRVVideoMProcessorDelegate> TRVVideoMProcessor::delegate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Null once the delegate has been destroyed; the reports below then drop their results.
    return delegate_.lock();
}

void TRVVideoMProcessor::setDelegate(std::weak_ptr<TRVVideoMProcessorDelegate> delegate) {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<TRVVideoMProcessorLogDelegate> TRVVideoMProcessor::logDelegate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return logDelegate_.lock();
}

void TRVVideoMProcessor::setLogDelegate(std::weak_ptr<TRVVideoMProcessorLogDelegate> logDelegate) {
    std::lock_guard<std::mutex> lock(mutex_);
    logDelegate_ = std::move(logDelegate);
}

// Read without the lock: head_ is written only by setupDisplayView, during creation.
std::shared_ptr<TRVVideoRenderer> TRVVideoMProcessor::displayView() const { return head_; }

CGSize TRVVideoMProcessor::headFrameSize() const {
    // setupDisplayView sets only one of the two views, so this picks the head in use.
    if (metalView_) return metalView_->videoFrameSize();
    return displayView_ ? displayView_->videoFrameSize() : CGSizeZero;
}

std::shared_ptr<TRVVideoMProcessorParam> TRVVideoMProcessor::param() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return param_;
}

void TRVVideoMProcessor::setParam(std::shared_ptr<TRVVideoMProcessorParam> param) {
    if (!param) return;
    std::lock_guard<std::mutex> lock(mutex_);
    param_ = std::move(param);
}

CGSize TRVVideoMProcessor::currentSize() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return currentSize_;
}

CGRect TRVVideoMProcessor::cropRegion() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cropRegion_;
}

// ---- the head's reports (processing queue) ----

void TRVVideoMProcessor::videoViewDidChangeVideoSize(TRVVideoRenderer* /*videoView*/, CGSize /*size*/) {}

void TRVVideoMProcessor::videoViewDidMPProcessor(TRVVideoRenderer* /*videoView*/, const CVPixelBufferRef& pixelBuffer,
                                                 CMTime frameTime) {
    if (auto receiver = delegate()) receiver->outputMProcessorPixelBuffer(pixelBuffer, frameTime);
}

void TRVVideoMProcessor::videoViewDidMPProcessorRender(TRVVideoRenderer* /*videoView*/,
                                                       const std::shared_ptr<MTLTexture>& texture) {
    if (auto receiver = delegate()) receiver->outputMProcessorRender(texture);
}

void TRVVideoMProcessor::videoViewDidMPProcessorGLRender(TRVVideoRenderer* /*videoView*/, GLuint texture,
                                                         CGSize size) {
    auto receiver = delegate();
    if (!receiver) return;
    // With no GL view an empty hold is passed, so the receiver always gets a valid shared_ptr to
    // take.
    static const std::shared_ptr<void> noHold;
    receiver->outputMProcessorGLRender(texture, size, displayView_ ? displayView_->previewTextureHold() : noHold);
}

bool TRVVideoMProcessor::videoViewWantsMPProcessorPreview(TRVVideoRenderer* /*videoView*/) {
    const auto receiver = delegate();
    // A preview is drawn only while a delegate is alive and asks for it.
    return receiver && receiver->isMProcessorPreviewWanted();
}
