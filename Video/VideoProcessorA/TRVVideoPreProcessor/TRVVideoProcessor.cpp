/*
 * Sends the filter chain's output into two branches, the preview render and the encoder, and when
 * watermarks are supported blends an overlay picture over each branch. Static, animated and
 * graffiti watermarks are recorded under stateMutex_ and shown as image views on two overlays, one
 * for the preview and one for encoding. A step posted to the main queue by the last filter's
 * per-frame callback keeps them moving. Parameter changes arrive as delegate calls: mirroring
 * changes set each branch's input rotation, and crop changes rebuild the links and overlays while
 * incoming frames are dropped.
 */
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoProcessor.h"

#include "ImageGraph/IGContext.h"
#include "ImageGraph/IGFilterGroup.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUVideoUtil.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoProcessUtil.h"

namespace {

// Only a rectangle whose width and height are both zero is refused, so 0x40 passes.
bool refusedSize(CGRect rect) { return rect.size.width == 0 && rect.size.height == 0; }

// The filter that renders a node's frames last (a group's terminal filter).
IGFilterPtr renderingFilterOf(const IGNodePtr& node) {
    // Groups are followed through their terminal filter until a plain filter is reached; any other
    // node gives null.
    if (auto filter = std::dynamic_pointer_cast<IGFilter>(node)) return filter;
    if (auto group = std::dynamic_pointer_cast<IGFilterGroup>(node)) return renderingFilterOf(group->terminalFilter());
    return nullptr;
}

}  // namespace

std::shared_ptr<TRVVideoProcessor> TRVVideoProcessor::create(const TRVVideoPreProcessorParaCtxPtr& param,
                                                             std::weak_ptr<TRVVideoProcessorLogDelegate> logDelegate) {
    auto processor = std::make_shared<TRVVideoProcessor>(PrivateTag{}, param, std::move(logDelegate));
    // build runs only after the object is owned by a shared_ptr, because buildOutputs calls
    // shared_from_this. The parameter delegate is set last, so parameter changes reach the
    // processor only once the chain exists.
    processor->build();
    processor->videoPreParam_->setDelegate(processor);
    return processor;
}

TRVVideoProcessor::TRVVideoProcessor(PrivateTag, TRVVideoPreProcessorParaCtxPtr param,
                                     std::weak_ptr<TRVVideoProcessorLogDelegate> logDelegate)
    : TRVGPUFilterChain(std::move(param), std::move(logDelegate)) {}

void TRVVideoProcessor::buildOutputs() {
    auto self = std::static_pointer_cast<TRVVideoProcessor>(shared_from_this());
    videoEncoder_ = std::make_shared<TRVGPUVideoEncodeOutPut>(videoPreParam_->mode);
    // The delegate is weak, so the encoder does not keep the processor alive.
    videoEncoder_->setDelegate(std::weak_ptr<TRVGPUImageVideoEncodeDelegate>(self));
    videoEncoder_->setLogOutToConsole(logBlock());
    // Without watermark support the blend filters and elements stay null, and
    // changeWaterMarkTarget links the chain output straight to the render and the encoder.
    if (!supportsWaterMark()) return;
    waterMarkPreViewElement_ = std::make_shared<TRVGPUImageUIElement>();
    waterMarkPreViewFilter_ = std::make_shared<IGAlphaBlendFilter>();
    waterMarkPreViewFilter_->setMix(1.0f);
    waterMarkEncodeElement_ = std::make_shared<TRVGPUImageUIElement>();
    waterMarkEncodeFilter_ = std::make_shared<IGAlphaBlendFilter>();
    waterMarkEncodeFilter_->setMix(1.0f);
    // The overlays are made after both elements exist, so each element receives its view at once.
    changeWaterMarkView();
}

TRVVideoProcessor::~TRVVideoProcessor() {
    // Links are cut before the chain is torn down, so no blend filter or element still targets the
    // render or the encoder while the chain goes away.
    if (waterMarkPreViewFilter_) waterMarkPreViewFilter_->removeAllTargets();
    if (waterMarkEncodeFilter_) waterMarkEncodeFilter_->removeAllTargets();
    if (waterMarkPreViewElement_) waterMarkPreViewElement_->removeAllTargets();
    if (waterMarkEncodeElement_) waterMarkEncodeElement_->removeAllTargets();
    tearDownChain();
    videoEncoder_.reset();
    waterMarkPreViewFilter_.reset();
    waterMarkEncodeFilter_.reset();
    waterMarkPreViewElement_.reset();
    waterMarkEncodeElement_.reset();
}

// The node argument is ignored, and the current chain output is read again.
void TRVVideoProcessor::linkChainOutput(const IGNodePtr&) { changeWaterMarkTarget(false); }

void TRVVideoProcessor::changeWaterMarkTarget(bool unlink) {
    const IGNodePtr last = chainOutput();
    // Blending happens only when both blend filters exist; otherwise the chain output feeds the
    // two sinks directly.
    const bool blended = waterMarkPreViewFilter_ && waterMarkEncodeFilter_;
    if (!unlink) {
        // Mirroring is set before linking, on the blend filter's input when blending and on the
        // sink otherwise.
        setFrontPreViewMirroredOn();
        // The stream's mirroring too: otherwise a front camera whose stream is to be mirrored
        // would push unmirrored pictures until the setting or the camera next changed.
        setFrontCodeMirroredOn();
        if (blended) {
            // The frame at input 0, the overlay's picture at input 1.
            last->addTarget(waterMarkPreViewFilter_, 0);
            waterMarkPreViewElement_->addTarget(waterMarkPreViewFilter_, 1);
            waterMarkPreViewFilter_->addTarget(videoRender_);
            last->addTarget(waterMarkEncodeFilter_, 0);
            waterMarkEncodeElement_->addTarget(waterMarkEncodeFilter_, 1);
            waterMarkEncodeFilter_->addTarget(videoEncoder_);
            // The per-frame callback is installed on the current chain output, which may be a
            // different filter from the one before.
            waterMarkFrameProcessingCompletion();
        } else {
            last->addTarget(videoRender_);
            last->addTarget(videoEncoder_);
        }
        return;
    }
    // Unlinking must see the same blending state and chain output as the linking did, or links
    // stay behind.
    if (blended) {
        waterMarkPreViewFilter_->removeTarget(videoRender_);
        waterMarkPreViewElement_->removeTarget(waterMarkPreViewFilter_);
        last->removeTarget(waterMarkPreViewFilter_);
        waterMarkEncodeFilter_->removeTarget(videoEncoder_);
        waterMarkEncodeElement_->removeTarget(waterMarkEncodeFilter_);
        last->removeTarget(waterMarkEncodeFilter_);
    } else {
        last->removeTarget(videoRender_);
        last->removeTarget(videoEncoder_);
    }
}

void TRVVideoProcessor::changeWaterMarkView() {
    const long quality = videoPreParam_->videoProcessQuality();
    CGSize size;
    // Quality 7 follows the camera's frame size, which is known only after
    // processVideoSampleBuffer has seen a frame. Until then no overlays are made and the old ones
    // stay.
    if (quality == 7) {
        size = CGSizeMake(static_cast<CGFloat>(sampleBufferWidth_.load()), static_cast<CGFloat>(sampleBufferHeight_.load()));
        if (size.width == 0 || size.height == 0) return;
    } else {
        size = TRVVideoProcessUtil::videoWaterMarkSize(quality, videoPreParam_->videoProcessOrientation(),
                                                       videoPreParam_->scaleMode(), *videoPreParam_);
    }
    // These are two fresh overlays of the same size. Earlier image views are not carried over,
    // which is why changeCrop clears the watermarks first.
    auto preView = std::make_shared<TRVGPUWaterMarkView>(CGRectMake(0, 0, size.width, size.height));
    auto view = std::make_shared<TRVGPUWaterMarkView>(CGRectMake(0, 0, size.width, size.height));
    {
        std::lock_guard lock(stateMutex_);
        waterMarkPreView_ = preView;
        waterMarkView_ = view;
    }
    if (waterMarkPreViewElement_) waterMarkPreViewElement_->setWaterMarkView(preView);
    if (waterMarkEncodeElement_) waterMarkEncodeElement_->setWaterMarkView(view);
}

void TRVVideoProcessor::mirrorBranch(const IGInputPtr& blend, const IGInputPtr& sink, bool frontMirrored) {
    // Mirroring applies only to the front camera (position 1) with its flag on; every other case
    // sets no rotation.
    const bool mirrored = videoPreParam_->videoPosition() == 1 && frontMirrored;
    const IGInputPtr target = blend ? blend : sink;
    // The lambda captures locals by reference, which holds only because the call waits for it to
    // finish.
    runSynchronouslyOnVideoProcessingQueue(
        [&] { target->setInputRotation(mirrored ? kIGFlipHorizontal : kIGNoRotation, 0); });
}

void TRVVideoProcessor::setFrontPreViewMirroredOn() {
    mirrorBranch(waterMarkPreViewFilter_, videoRender_, videoPreParam_->isFrontPreViewMirroredOn());
}

void TRVVideoProcessor::setFrontCodeMirroredOn() {
    mirrorBranch(waterMarkEncodeFilter_, videoEncoder_, videoPreParam_->isFrontCodeMirroredOn());
}

void TRVVideoProcessor::switchCameraChangeMirrored() {
    setFrontPreViewMirroredOn();
    setFrontCodeMirroredOn();
    reloadData();
}

void TRVVideoProcessor::changeCrop() {
    // cropMutex_ keeps two crop changes, for example one from a setter and one from a new frame
    // size, from interleaving.
    std::lock_guard crop(cropMutex_);
    cleanWaterMark();
    // While this flag is set, processVideoSampleBuffer drops incoming frames and encoded output is
    // not passed on.
    isChangeCrop_.store(true);
    // The camera is unlinked from the beautify filter first, so no frame enters while the rest is
    // relinked.
    videoCamera_->removeTarget(beautifyFilter_);
    beautifyFilter_->removeTarget(adjustFilter_);
    // The whole filter-type link goes, custom filter included: a link left from the custom
    // filter to the old filter-type filter would keep it rendering, and its per-frame step
    // running, beside the new one.
    unlinkFilterType();
    changeWaterMarkTarget(true);
    videoCamera_->addTarget(beautifyFilter_);
    beautifyFilter_->addTarget(adjustFilter_);
    // The overlays are rebuilt after the links are restored and before the filter type relinks the
    // output, using sizes from the current parameters.
    changeWaterMarkView();
    initFilterType(videoPreParam_->filterType);
    isChangeCrop_.store(false);
}

void TRVVideoProcessor::processVideoSampleBuffer(const CMSampleBufferRef& sampleBuffer) {
    // Frames are dropped during a crop change.
    if (isChangeCrop_.load()) return;
    if (videoPreParam_->videoProcessQuality() == 7) {
        if (const auto buffer = CMSampleBufferGetImageBuffer(sampleBuffer)) {
            const auto width = static_cast<long>(CVPixelBufferGetWidth(buffer));
            const auto height = static_cast<long>(CVPixelBufferGetHeight(buffer));
            // Example: 1280x720 frames followed by a 1920x1080 one. The new size is stored before
            // changeCrop so that changeWaterMarkView reads it, and the overlays are rebuilt at
            // 1920x1080. The frame that caused the change is still passed to the camera
            // afterwards.
            if (width != sampleBufferWidth_.load() || height != sampleBufferHeight_.load()) {
                sampleBufferWidth_.store(width);
                sampleBufferHeight_.store(height);
                changeCrop();
            }
        }
    }
    videoCamera_->processVideoSampleBuffer(sampleBuffer, [] {});
}

UIImageViewPtr TRVVideoProcessor::imageView(const std::shared_ptr<UIImage>& image, CGRect rect, long location,
                                            const TRVGPUWaterMarkViewPtr& overlay, bool preview) const {
    auto view = std::make_shared<UIImageView>(image);
    // Preview views get the extra preview shift, while encode views get only the plain placement
    // in the overlay's frame.
    view->setFrame(preview ? previewFrame(rect, location, overlay->frame())
                           : TRVVideoProcessUtil::videoWaterMarkLocation(location, rect, overlay->frame()));
    return view;
}

CGRect TRVVideoProcessor::previewFrame(CGRect rect, long location, const CGRect& viewFrame) const {
    CGRect frame = TRVVideoProcessUtil::videoWaterMarkLocation(location, rect, viewFrame);
    const long quality = videoPreParam_->videoProcessQuality();
    if (quality != 7) {
        frame = TRVVideoProcessUtil::videoWaterMarkLocation(location, frame, quality, viewFrame,
                                                            videoPreParam_->videoProcessOrientation(),
                                                            videoPreParam_->scaleMode());
    }
    return frame;
}

void TRVVideoProcessor::addWaterMark(const std::shared_ptr<UIImage>& image, CGRect rect, long location) {
    if (!supportsWaterMark()) return LogOutToConsole("please open waterMarkOn");
    if (!image) return LogOutToConsole("Set of watermark image is empty, don't add the swatermark");
    if (refusedSize(rect)) {
        return LogOutToConsole(
            "Set the size of the watermark does not conform to the normal range, do not add the swatermark");
    }
    TRVGPUWaterMarkViewPtr preView, view;
    bool hidden;
    {
        std::lock_guard lock(stateMutex_);
        // The record's index in sWaterMarks_ matches the position of its views in each overlay's
        // list, since both are appended in the same call; cleanWaterMark removes by that index.
        sWaterMarks_.push_back(TRVVideoSWaterMark{image, rect, location});
        preView = waterMarkPreView_;
        view = waterMarkView_;
        // isPreviewWaterMarkOn_ is true when the preview's static watermarks are closed, so the
        // new view is hidden on the preview only; the encoded picture still shows it.
        hidden = isPreviewWaterMarkOn_;
    }
    if (preView) {
        preView->addSWaterMarkImageView(imageView(image, rect, location, preView, true));
        if (waterMarkPreViewElement_) waterMarkPreViewElement_->setWaterMarkView(preView);
        if (hidden) preView->setHiddenSWaterMarkImage(true);
    }
    if (view) {
        view->addSWaterMarkImageView(imageView(image, rect, location, view, false));
        if (waterMarkEncodeElement_) waterMarkEncodeElement_->setWaterMarkView(view);
    }
    // The callback is reinstalled so the per-frame step captures the current watermark state.
    waterMarkFrameProcessingCompletion();
}

void TRVVideoProcessor::cleanWaterMark(const std::shared_ptr<UIImage>& image, CGRect rect, long location) {
    TRVGPUWaterMarkViewPtr preView, view;
    long index = -1;
    {
        std::lock_guard lock(stateMutex_);
        for (size_t i = 0; i < sWaterMarks_.size(); ++i) {
            const auto& mark = sWaterMarks_[i];
            // A record is matched by image pointer, exact rectangle and code. Only the first match
            // is removed, and with no match nothing changes.
            if (mark.image == image && mark.rect == rect && mark.location == location) {
                index = static_cast<long>(i);
                sWaterMarks_.erase(sWaterMarks_.begin() + index);
                break;
            }
        }
        preView = waterMarkPreView_;
        view = waterMarkView_;
    }
    if (index < 0) return;
    if (preView) preView->removeSWaterMarkImageViewWithIndex(index);
    if (view) view->removeSWaterMarkImageViewWithIndex(index);
}

void TRVVideoProcessor::addDynamicWaterMarks(const std::vector<std::shared_ptr<UIImage>>& images, uint32_t fpsCount,
                                             bool loop, CGRect rect, long location) {
    if (!supportsWaterMark()) return;
    if (images.empty()) return LogOutToConsole("Set of watermark imageArray is empty, don't add the dwatermark");
    if (refusedSize(rect)) {
        return LogOutToConsole(
            "Set the size of the watermark does not conform to the normal range, do not add the dwatermark");
    }
    TRVGPUWaterMarkViewPtr preView, view;
    bool hidden;
    {
        std::lock_guard lock(stateMutex_);
        // The record is kept from the first call until cleanWaterMark. Later calls only replace
        // the image views, which start on the first image.
        if (!dWaterMark_) dWaterMark_ = std::make_shared<TRVVideoDWaterMark>(TRVVideoDWaterMark{images, fpsCount, loop, rect, location});
        preView = waterMarkPreView_;
        view = waterMarkView_;
        // True means closed, so the new preview view starts hidden.
        hidden = isPreviewDWaterMarkOn_;
    }
    if (preView) {
        auto animated = imageView(images.front(), rect, location, preView, true);
        animated->setHidden(hidden);
        preView->setDWaterMarkImageView(animated);
    }
    if (view) view->setDWaterMarkImageView(imageView(images.front(), rect, location, view, false));
    if (waterMarkPreViewElement_ && preView) waterMarkPreViewElement_->setWaterMarkView(preView);
    if (waterMarkEncodeElement_ && view) waterMarkEncodeElement_->setWaterMarkView(view);
    waterMarkFrameProcessingCompletion();
}

void TRVVideoProcessor::addGraffiti(const std::shared_ptr<UIImage>& image, CGRect rect, long location) {
    if (!supportsWaterMark()) return LogOutToConsole("please open waterMarkOn");
    TRVGPUWaterMarkViewPtr view;
    bool first;
    {
        std::lock_guard lock(stateMutex_);
        // A null image is refused only before a graffiti exists; after that it clears the
        // graffiti's image.
        if (!image && !graffiti_) return LogOutToConsole("Set of Graffiti image is empty, don't add the Graffiti");
        if (refusedSize(rect)) {
            return LogOutToConsole(
                "Set the size of the Graffiti does not conform to the normal range, do not add the Graffiti");
        }
        // The rectangle and code are fixed by the first call, and later calls change only the
        // image.
        if (!graffiti_) graffiti_ = std::make_shared<TRVVideoGraffiti>(image, rect, location);
        graffiti_->setImage(image);
        first = isFirstGraffiti_;
        isFirstGraffiti_ = false;
        view = waterMarkView_;
    }
    if (!first) return;  // the per-frame step shows the new image
    // Graffiti is shown on the encode overlay only; the preview never shows it.
    if (view) {
        view->setGraffitiImageView(imageView(image, rect, location, view, false));
        if (waterMarkEncodeElement_) waterMarkEncodeElement_->setWaterMarkView(view);
    }
    waterMarkFrameProcessingCompletion();
}

void TRVVideoProcessor::closePreviewWaterMark(bool close) {
    TRVGPUWaterMarkViewPtr preView;
    {
        std::lock_guard lock(stateMutex_);
        // Stores close as given. True hides the preview's static watermarks, and addWaterMark then
        // hides later ones as well.
        isPreviewWaterMarkOn_ = close;
        preView = waterMarkPreView_;
    }
    if (preView) preView->setHiddenSWaterMarkImage(close);
}

void TRVVideoProcessor::closePreviewDynamicWaterMark(bool close) {
    TRVGPUWaterMarkViewPtr preView;
    {
        std::lock_guard lock(stateMutex_);
        isPreviewDWaterMarkOn_ = close;
        preView = waterMarkPreView_;
    }
    if (!preView) return;
    // Only the current animated view is hidden here; addDynamicWaterMarks applies the flag to
    // views it makes later.
    if (auto imageView = preView->dWaterMarkImageView()) imageView->setHidden(close);
}

void TRVVideoProcessor::cleanWaterMark() {
    TRVGPUWaterMarkViewPtr preView, view;
    {
        std::lock_guard lock(stateMutex_);
        // The records and flags return to their starting values, and setting isFirstGraffiti_ to
        // true lets the next addGraffiti make a new view.
        sWaterMarks_.clear();
        dWaterMark_.reset();
        graffiti_.reset();
        isFirstGraffiti_ = true;
        isPreviewWaterMarkOn_ = false;
        isPreviewDWaterMarkOn_ = false;
        preView = waterMarkPreView_;
        view = waterMarkView_;
    }
    // Static views leave the overlays. The animated and graffiti views stay as subviews but show
    // nothing until they are replaced.
    for (const auto& overlay : {preView, view}) {
        if (!overlay) continue;
        overlay->cleanSWaterMarkImageView();
        if (auto imageView = overlay->dWaterMarkImageView()) imageView->setImage(nullptr);
        if (auto imageView = overlay->graffitiImageView()) imageView->setImage(nullptr);
    }
}

namespace {

// Where the animated watermark stands; changed only by the per-frame step on the main queue.
struct AnimationState {
    // index is the image in use, counter counts the frames shown since the index last advanced,
    // and showing turns false once a non-looping run has ended.
    size_t index = 0;
    uint32_t counter = 0;
    bool showing = true;
};

}  // namespace

void TRVVideoProcessor::waterMarkFrameProcessingCompletion() {
    std::shared_ptr<TRVVideoDWaterMark> dWaterMark;
    std::shared_ptr<TRVVideoGraffiti> graffiti;
    TRVGPUWaterMarkViewPtr preView, view;
    {
        std::lock_guard lock(stateMutex_);
        dWaterMark = dWaterMark_;
        graffiti = graffiti_;
        preView = waterMarkPreView_;
        view = waterMarkView_;
    }
    // Without an animated watermark the step only refreshes the graffiti, since images is empty.
    const uint32_t framesPerImage = dWaterMark ? dWaterMark->count : 1;
    const bool looped = dWaterMark ? dWaterMark->looped : false;
    const std::vector<std::shared_ptr<UIImage>> images = dWaterMark ? dWaterMark->imageArray
                                                                    : std::vector<std::shared_ptr<UIImage>>{};
    // A new state is made for each install, so every reinstall restarts the animation at the first
    // image.
    auto state = std::make_shared<AnimationState>();
    // The captures are weak, so the installed callback keeps no overlay, element or record alive.
    // A record dropped by cleanWaterMark stops the animated part of the step.
    std::weak_ptr<TRVGPUWaterMarkView> weakPreView = preView, weakView = view;
    std::weak_ptr<TRVGPUImageUIElement> weakPreViewElement = waterMarkPreViewElement_,
                                        weakEncodeElement = waterMarkEncodeElement_;
    std::weak_ptr<TRVVideoGraffiti> weakGraffiti = graffiti;
    std::weak_ptr<TRVVideoDWaterMark> weakDWaterMark = dWaterMark;

    auto step = [=] {
        const auto encodeView = weakView.lock();
        if (const auto mark = weakGraffiti.lock(); mark && encodeView) {
            if (auto imageView = encodeView->graffitiImageView()) imageView->setImage(mark->image());
        }
        if (!weakDWaterMark.lock() || state->index >= images.size()) return;
        const auto image = state->showing ? images[state->index] : nullptr;
        if (encodeView) {
            if (auto imageView = encodeView->dWaterMarkImageView()) imageView->setImage(image);
        }
        if (const auto previewView = weakPreView.lock()) {
            if (auto imageView = previewView->dWaterMarkImageView()) imageView->setImage(image);
        }
        // The last image resets the index to 0 as soon as it is shown; without looping, showing
        // turns false there and every later step sets a null image. Example with three images and
        // count 2: image 0 shows for three steps, image 1 for two and image 2 for one.
        if (state->index == images.size() - 1) {
            state->index = 0;
            if (!looped) state->showing = false;
        }
        if (state->counter == framesPerImage) {
            state->index += 1;
            state->counter = 0;
        }
        state->counter += 1;
    };
    // The callback is installed on the filter that renders the chain output; when there is no such
    // filter, nothing is installed.
    const auto filter = renderingFilterOf(chainOutput());
    if (!filter) return;
    filter->setFrameProcessingCompletionBlock([=](IGFilter& rendered, CMTime frameTime) {
        rendered.useNextFrameForImageCapture();
        // Both overlays are drawn again for every frame, then blended over it.
        if (auto element = weakEncodeElement.lock()) element->updateWithTimestamp(frameTime);
        if (auto element = weakPreViewElement.lock()) element->updateWithTimestamp(frameTime);
        // The render callback only posts the step, so image views are changed on the main queue.
        dispatch_async(dispatch_get_main_queue(), step);
    });
}

void TRVVideoProcessor::didOutputGPUImageVideoEncodeSampleBuffer(const CMSampleBufferRef& sampleBuffer) {
    // Encoded frames are dropped during warm-up and crop changes, while rendered frames are
    // dropped only during warm-up.
    if (warmingUp() || isChangeCrop_.load()) return;
    if (auto receiver = delegate_.lock()) receiver->didOutputVideoProcessorEncodeSampleBuffer(sampleBuffer);
}

void TRVVideoProcessor::didOutputGPUImageVideoRenderPixelBuffer(const CVPixelBufferRef& pixelBuffer, CMTime frameTime) {
    if (warmingUp()) return;
    CMSampleBufferRef sample;
    CreateSampleBuffer(pixelBuffer, &sample, CMSampleTimingInfo{frameTime, frameTime, kCMTimeInvalid});
    if (sample) didOutputGPUImageVideoRenderSampleBuffer(sample);
}

void TRVVideoProcessor::didOutputGPUImageVideoRenderSampleBuffer(const CMSampleBufferRef& sampleBuffer) {
    if (auto receiver = renderDelegate_.lock()) receiver->didOutputVideoProcessorRenderSampleBuffer(sampleBuffer);
}

// Each accessor copies under stateMutex_, so a caller gets a consistent snapshot.
TRVGPUWaterMarkViewPtr TRVVideoProcessor::waterMarkPreView() const {
    std::lock_guard lock(stateMutex_);
    return waterMarkPreView_;
}

TRVGPUWaterMarkViewPtr TRVVideoProcessor::waterMarkView() const {
    std::lock_guard lock(stateMutex_);
    return waterMarkView_;
}

std::vector<TRVVideoSWaterMark> TRVVideoProcessor::sWaterMarks() const {
    std::lock_guard lock(stateMutex_);
    return sWaterMarks_;
}

std::shared_ptr<TRVVideoDWaterMark> TRVVideoProcessor::dWaterMark() const {
    std::lock_guard lock(stateMutex_);
    return dWaterMark_;
}

std::shared_ptr<TRVVideoGraffiti> TRVVideoProcessor::graffiti() const {
    std::lock_guard lock(stateMutex_);
    return graffiti_;
}

bool TRVVideoProcessor::isPreviewWaterMarkOn() const {
    std::lock_guard lock(stateMutex_);
    return isPreviewWaterMarkOn_;
}

bool TRVVideoProcessor::isPreviewDWaterMarkOn() const {
    std::lock_guard lock(stateMutex_);
    return isPreviewDWaterMarkOn_;
}

bool TRVVideoProcessor::isFirstGraffiti() const {
    std::lock_guard lock(stateMutex_);
    return isFirstGraffiti_;
}

bool TRVVideoProcessor::isWaterMarkOn() const {
    std::lock_guard lock(stateMutex_);
    return isWaterMarkOn_;
}

void TRVVideoProcessor::setIsWaterMarkOn(bool on) {
    std::lock_guard lock(stateMutex_);
    isWaterMarkOn_ = on;
}
