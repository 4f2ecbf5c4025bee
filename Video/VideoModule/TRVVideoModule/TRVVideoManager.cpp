/*
 * The video module's hub. It owns the input mix manager, an optional processing module, an
 * optional filter stage, the renderer and the preview's gesture handler, and it is the delegate of
 * each. A frame enters through didOutputVideoCaptureSampleBuffer, where camera frames pass the
 * rate gate. It then goes to the filter stage, which returns it through
 * didOutputGPUImageVideoRenderPixelBuffer, or straight to the processing module, whose outputs
 * reach the renderer and the module delegate. Most application setters write to the camera's own
 * context; videoCaptureReloadData copies a camera context into paraCtx_ and the filter stage.
 * mutex_ guards the inputs, the camera device, the blocks, the snapshot request and the weak
 * delegates, and callbacks are copied out before they are called.
 */
#include "Video/VideoModule/TRVVideoModule/TRVVideoManager.h"

#include <cstdio>
#include <utility>

#include "Video/VideoModule/TRVVideoModule/TRVVideoLogFormat.h"
#include "Video/VideoModule/TRVVideoModule/TRVVideoModuleDefine.h"
#include "Video/VideoModule/TRVVideoModule/TRVVideoModuleUtil.h"

namespace {


// Both file input types take the file-capture calls and aspect-fit rendering.
bool isFileInput(int64_t type) { return type == TRVVideoInputTypeFile || type == TRVVideoInputTypeYuvFile; }

}  // namespace

std::shared_ptr<TRVVideoManager> TRVVideoManager::initWithParaCtx(std::shared_ptr<TRVVideoModuleParaCtx> paraCtx,
                                                                  std::weak_ptr<TRVVideoModuleLogDelegate> logDelegate) {
    // A null context yields no manager.
    if (!paraCtx) return nullptr;
    auto manager = std::make_shared<TRVVideoManager>(std::move(paraCtx), Key{});
    manager->logDelegate_ = std::move(logDelegate);
    // setup runs after make_shared because it calls shared_from_this. On failure the context's
    // delegate is cleared so that it does not point at the discarded manager.
    if (!manager->setup()) {
        manager->paraCtx_->setDelegate({});
        return nullptr;
    }
    return manager;
}

TRVVideoManager::TRVVideoManager(std::shared_ptr<TRVVideoModuleParaCtx> paraCtx, Key) : paraCtx_(std::move(paraCtx)) {}

TRVVideoManager::~TRVVideoManager() {
    // The inputs go first (a file input may still deliver one armed frame, to nobody), then the
    // processing module, the filter stage and the renderer. A filtered frame still on the image
    // graph's queue finds no manager to deliver to (the stage holds it weakly).
    if (inputManager_) inputManager_->stopCapture();
    inputManager_.reset();
    {
        std::lock_guard lock(mutex_);
        videoInput_.reset();
        capture_.reset();
    }
    mpProcessManager_.reset();
    processor_.reset();
    viewOperate_.reset();  // takes its recognisers off the renderer's view
    render_.reset();
}

bool TRVVideoManager::setup() {
    // shared_from_this throws unless a shared_ptr already owns this object, which is why only
    // initWithParaCtx calls setup.
    auto self = shared_from_this();
    paraCtx_->setDelegate(std::static_pointer_cast<TRVVideoModuleParaCtxDelegate>(self));

    const int64_t inputType = paraCtx_->inputType();
    auto inputParam =
        std::make_shared<TRVVideoInputParam>(TRVVideoModuleUtil::moduleToVideoCaptureParaCtx(paraCtx_.get()), inputType);
    inputManager_ = TRVVideoInputMixManager::initWithParam(
        inputParam, std::static_pointer_cast<TRVVideoInputCaptureDelegate>(self),
        std::static_pointer_cast<TRVVideoInputCaptureLogDelegate>(self),
        std::static_pointer_cast<TRVVideoCaptureReloadDataDelegate>(self));
    {
        std::lock_guard lock(mutex_);
        videoInput_ = inputManager_->currentVideoInput();
    }

    // Only camera input can make setup fail. The outcome is logged, and a failure aborts the whole
    // module before any processing module or renderer exists.
    if (inputType == TRVVideoInputTypeCamera) {
        const bool ok = doSetupCapture();
        LogOutToConsole(TRVVideoLogFormat("video capture init  %s", ok ? "success" : "fail"));
        if (!ok) return false;
    }

    if (paraCtx_->isSupportedPreProcessor()) {
        auto param = std::make_shared<TRVVideoMProcessorParam>();
        param->setShaderType(paraCtx_->shaderType());
        param->setVideoProcessOrientation(paraCtx_->videoCameraOrientation());
        param->setScaleMode(paraCtx_->scaleMode());
        // The preview mirror starts on only for the front camera on camera input, and then it
        // follows the front-preview flag. The encode mirror takes the front-code flag as given,
        // whatever the position.
        param->setPreviewMirrored(inputType == TRVVideoInputTypeCamera &&
                                          paraCtx_->videoCameraPosition() == TRVVideoCameraPositionFront
                                      ? paraCtx_->isFrontPreViewMirroredOn()
                                      : false);
        param->setEncodeMirrored(paraCtx_->isFrontCodeMirroredOn());
        // initWithParaCtx may return null, and every later use checks mpProcessManager_ first.
        mpProcessManager_ = TRVVideoMProcessor::initWithParaCtx(param, {});
        if (mpProcessManager_)
            mpProcessManager_->setDelegate(std::static_pointer_cast<TRVVideoMProcessorDelegate>(self));
    }

    if (paraCtx_->isSupportedFilter()) {
        processor_ = TRVGIVideoProcessor::create(TRVVideoModuleUtil::moduleToVideoPreProcessorParaCtx(paraCtx_.get()),
                                                 std::static_pointer_cast<TRVGIVideoProcessorLogDelegate>(self));
        processor_->setDataDelegate(std::static_pointer_cast<TRVGIVideoProcessorReloadDataDelegate>(self));
        processor_->setRenderDelegate(std::static_pointer_cast<TRVGIVideoProcessorRenderDelegate>(self));
    }

    auto renderParam = std::make_shared<TRVVideoRendererParam>();
    renderParam->setFillMode(paraCtx_->fillMode());
    renderParam->setRenderType(paraCtx_->renderType());
    renderParam->setShaderType(paraCtx_->shaderType());
    // Tells the renderer that its input comes from GL processing.
    renderParam->setIsGlProcessInput(true);
    render_ = TRVVideoRender::initWithParam(renderParam);
    render_->setDelegate(std::static_pointer_cast<TRVVideoRenderDelegate>(self));
    // File inputs are shown aspect-fit whatever fill mode the context asks for.
    if (isFileInput(inputType)) render_->renderChangeFillMode(TRVFillModeAspectFit);

    // The handler is null when the renderer has no display view. A tap's normalised point goes to
    // both the camera's focus point and its exposure point of interest. The pinch's zoom block is
    // installed later by setTRVZoomScaleValueBlock.
    viewOperate_ = TRVVideoRenderViewOperate::create(render_->displayView(), paraCtx_);
    if (viewOperate_) {
        std::weak_ptr<TRVVideoManager> weakSelf = self;
        viewOperate_->setTRVVideoPreViewManualFocusBlock([weakSelf](CGPoint point) {
            const auto strong = weakSelf.lock();
            const auto input = strong ? strong->camera() : nullptr;
            if (!input) return;
            input->changeTRVVideoPreViewManualFocusPoint(point);
            input->changeTRVVideoExposurePointOfInterestPoint(point);
        });
    }
    return true;
}

bool TRVVideoManager::doSetupCapture() {
    // An input that is not a camera leaves capture_ and cameraDevice_ null and makes this return
    // false.
    auto input = std::dynamic_pointer_cast<TRVVideoCameraInput>(inputManager_->currentVideoInput());
    {
        std::lock_guard lock(mutex_);
        capture_ = input;
        cameraDevice_ = input ? input->cameraDevice() : nullptr;
    }
    if (!input) return false;
    std::weak_ptr<TRVVideoManager> weakSelf = weak_from_this();
    // The camera's own context decides the position. Only the front camera mirrors the preview,
    // and then by the front-preview flag; every other position turns mirroring off.
    const auto previewMirror = [weakSelf] {
        const auto self = weakSelf.lock();
        const auto camera = self ? self->camera() : nullptr;
        if (!camera) return;
        self->doSetPreviewMirror(camera->videoParaCtx()->videoCameraPosition() == TRVVideoCameraPositionFront
                                     ? self->paraCtx_->isFrontPreViewMirroredOn()
                                     : false);
    };
    // After each camera position change, the preview mirror is updated first. The application's
    // cameraPostionBlock_ is then copied under the lock and called outside it.
    input->setCameraPostionBlock([weakSelf, previewMirror] {
        previewMirror();
        const auto self = weakSelf.lock();
        if (!self) return;
        std::function<void()> block;
        {
            std::lock_guard lock(self->mutex_);
            block = self->cameraPostionBlock_;
        }
        if (block) block();
    });
    // Applied once now so that the first frames already carry the right mirror.
    previewMirror();
    return true;
}

void TRVVideoManager::doSetPreviewMirror(bool mirrored) {
    // Without a processing module, mirror and scale-mode changes do nothing.
    if (paraCtx_->isSupportedPreProcessor() && mpProcessManager_) mpProcessManager_->switchPreviewMirrored(mirrored);
}

void TRVVideoManager::updateCropSize() {
    if (paraCtx_->isSupportedPreProcessor() && mpProcessManager_)
        mpProcessManager_->switchVideoScaleModel(paraCtx_->scaleMode());
}

TRVGIVideoProcessorPtr TRVVideoManager::filterStage() const {
    // Returns null when filtering is off, even if processor_ exists.
    return paraCtx_->isSupportedFilter() ? processor_ : nullptr;
}

std::shared_ptr<TRVVideoParaCtx> TRVVideoManager::cameraContext() const {
    const auto input = camera();
    return input ? input->param() : nullptr;
}

std::shared_ptr<TRVVideoCameraInput> TRVVideoManager::camera() const {
    // Returns null for any non-camera input type, even while capture_ still holds a camera from an
    // earlier doSetupCapture.
    if (paraCtx_->inputType() != TRVVideoInputTypeCamera) return nullptr;
    std::lock_guard lock(mutex_);
    return capture_;
}

void TRVVideoManager::LogOutToConsole(const std::string& text) {
    // Every module log line gets the "[TRV][Video]" prefix. Nothing is sent when the log delegate
    // is gone.
    if (auto receiver = logDelegate()) receiver->disOutputVideoModuleLog("[TRV][Video]" + text);
}

// ---- life cycle and inputs ----

void TRVVideoManager::start() {
    if (const auto input = camera()) {
        // The camera context's manager-stop flag is written before the camera starts or stops.
        input->videoParaCtx()->setIsManagerStop(false);
        input->start();
    }
}

void TRVVideoManager::stop() {
    if (const auto input = camera()) {
        input->videoParaCtx()->setIsManagerStop(true);
        input->stop();
    }
}

// ---- camera operations ----

void TRVVideoManager::changeZoomScale(double scale) {
    if (const auto input = camera()) input->changeZoomScale(scale);
}

double TRVVideoManager::getMaxZoomScale() const {
    const auto input = camera();
    // Without a camera the maximum zoom reads as 1.0.
    return input ? input->getMaxZoomScale() : 1.0;
}

void TRVVideoManager::setTRVZoomScaleValueBlock(std::function<void(double)> block) {
    const auto input = camera();
    // Called before a camera exists, this stores the block nowhere, so pinches zoom nothing until
    // it is called again with a camera present.
    if (!input) return;
    input->setTRVZoomScaleValueBlock(std::move(block));
    // A pinch goes through the camera's wrapper: clamped, applied, then the application's block.
    if (viewOperate_) viewOperate_->setTRVVideoPreViewZoomScaleValueBlock(input->TRVZoomScaleValueBlock());
}

void TRVVideoManager::setCameraPostionBlock(std::function<void()> block) {
    std::lock_guard lock(mutex_);
    cameraPostionBlock_ = std::move(block);
}

void TRVVideoManager::setVideoStreamingQualityBlock(std::function<void(int64_t)> block) {
    {
        std::lock_guard lock(mutex_);
        // The block is kept here, and the camera gets a wrapper that ignores an empty block.
        videoStreamingQualityBlock_ = block;
    }
    if (const auto input = camera()) {
        input->setVideoStreamingQualityBlock([block](int64_t quality) {
            if (block) block(quality);
        });
    }
}

void TRVVideoManager::setVideoCameraOrientationBlock(std::function<void()> block) {
    {
        std::lock_guard lock(mutex_);
        videoCameraOrientationBlock_ = block;
    }
    // The orientation block is kept here and also handed to the camera, when one exists.
    if (const auto input = camera()) input->setCameraOrientationBlock(std::move(block));
}

void TRVVideoManager::changeTRVVideoPreViewManualFocusPoint(CGPoint point) {
    if (const auto input = camera()) input->changeTRVVideoPreViewManualFocusPoint(point);
}

void TRVVideoManager::changeTRVVideoExposurePointOfInterestPoint(CGPoint point) {
    if (const auto input = camera()) input->changeTRVVideoExposurePointOfInterestPoint(point);
}

void TRVVideoManager::setFocusMode(int64_t mode) {
    if (const auto input = camera()) input->setFocusMode(mode);
}

void TRVVideoManager::setExposureMode(int64_t mode) {
    if (const auto input = camera()) input->setExposureMode(mode);
}

void TRVVideoManager::setWbMode(int64_t mode) {
    if (const auto input = camera()) input->setWbMode(mode);
}

void TRVVideoManager::changeLensPosition(float position) {
    if (const auto input = camera()) input->changeLensPosition(position);
}

void TRVVideoManager::changeExposureDuration(float seconds) {
    if (const auto input = camera()) input->changeExposureDuration(seconds);
}

void TRVVideoManager::changeISO(float iso) {
    if (const auto input = camera()) input->changeISO(iso);
}

void TRVVideoManager::changeExposureTargetBias(float bias) {
    if (const auto input = camera()) input->changeExposureTargetBias(bias);
}

void TRVVideoManager::changeWhiteBalanceGains(float red, float green, float blue) {
    // The gains are passed as one braced triple in red, green, blue order.
    if (const auto input = camera()) input->changeWhiteBalanceGains({red, green, blue});
}

double TRVVideoManager::minExposureTargetBias() const {
    const auto input = camera();
    // Without a camera both exposure bias bounds read 0.0.
    return input ? input->minExposureTargetBias() : 0.0;
}

double TRVVideoManager::maxExposureTargetBias() const {
    const auto input = camera();
    return input ? input->maxExposureTargetBias() : 0.0;
}

void TRVVideoManager::logVideoParaCtxToConsole() {
    if (const auto input = camera()) input->logVideoParaCtxToConsole();
}

std::shared_ptr<TRVVideoCameraInput> TRVVideoManager::getVideoCapture() const { return camera(); }

AVCaptureDevicePtr TRVVideoManager::cameraDevice() const {
    std::lock_guard lock(mutex_);
    return cameraDevice_;
}

void TRVVideoManager::resetVideoStreamingQuality(int64_t width, int64_t height) {
    // isResetQuality_ stays true while the quality is derived from the width and height. The
    // context's encode size and quality are then written, and the scale mode is set to 4 in both
    // the context and the filter stage.
    isResetQuality_.store(true);
    const int64_t quality = TRVVideoModuleUtil::resetVideoStreamingQuality(width, height, paraCtx_.get());
    paraCtx_->setEncodeWidth(static_cast<float>(width));
    paraCtx_->setEncodeHeight(static_cast<float>(height));
    paraCtx_->setVideoStreamingQuality(quality);
    paraCtx_->setScaleMode(4);
    if (const auto stage = filterStage()) stage->videoPreParam()->setScaleMode(4);
    isResetQuality_.store(false);
}

std::shared_ptr<UIView> TRVVideoManager::displayView() const { return render_ ? render_->displayView() : nullptr; }

std::shared_ptr<TRVVideoInput> TRVVideoManager::videoInput() const {
    std::lock_guard lock(mutex_);
    return videoInput_;
}

void TRVVideoManager::externalInputPixelBuf(const CMSampleBufferRef& sampleBuffer) {
    const int64_t type = paraCtx_->inputType();
    // Only the external input type accepts handed-in buffers. Any other type logs and drops them.
    if (type != TRVVideoInputTypeExternal) {
        LogOutToConsole(TRVVideoLogFormat("current inputType : %ld, not support extennal input", static_cast<long>(type)));
        return;
    }
    inputManager_->externalInputPixelBuf(sampleBuffer);
}

void TRVVideoManager::startCaptureWithFilePath(const std::string& filePath,
                                               TRVVideoFileInputBase::Completion completion) {
    const int64_t type = paraCtx_->inputType();
    // File capture starts only for the two file input types.
    if (!isFileInput(type)) {
        LogOutToConsole(TRVVideoLogFormat("current inputType : %ld, not support file input", static_cast<long>(type)));
        return;
    }
    inputManager_->startCaptureWithFilePath(filePath, std::move(completion));
}

void TRVVideoManager::stopCapture() {
    const int64_t type = paraCtx_->inputType();
    // stopCapture is refused for non-file types, so camera and external inputs are not stopped
    // here.
    if (!isFileInput(type)) {
        LogOutToConsole(TRVVideoLogFormat("current inputType : %ld, not support file input", static_cast<long>(type)));
        return;
    }
    inputManager_->stopCapture();
}

// ---- frames ----

// Every captured frame (camera, external, files) enters the module here: through the filter
// stage when there is one (it comes back below), else straight to the processing module.
void TRVVideoManager::didOutputVideoCaptureSampleBuffer(const CMSampleBufferRef& sampleBuffer) {
    // Null sample buffers are ignored.
    if (!sampleBuffer) return;
    // A camera's frames beyond the configured rate go here, before any filter work is spent on
    // them. What an application or a file hands in is its own pace, and passes.
    if (paraCtx_->inputType() == TRVVideoInputTypeCamera &&
        !rateGate_.admit(CMSampleBufferGetPresentationTimeStamp(sampleBuffer), paraCtx_->videoFps())) {
        return;
    }
    if (paraCtx_->isSupportedExternalPreProcessor()) {
        // The external pre-processor delegate sees each admitted frame in addition to the normal
        // route, not in place of it.
        if (auto receiver = ppDelegate()) receiver->didOutputVideoModulePreProcessorSampleBuffer(sampleBuffer);
    }
    // The filter stage takes priority. The processing module receives capture frames directly only
    // when filtering is off.
    if (paraCtx_->isSupportedFilter()) {
        if (processor_) processor_->processVideoSampleBuffer(sampleBuffer);
    } else if (paraCtx_->isSupportedPreProcessor() && mpProcessManager_) {
        mpProcessManager_->processVideoSampleBuffer(sampleBuffer);
    }
}

// A filtered frame, lent by the stage's sink on the image graph's queue; the processing module
// takes its own reference when it keeps it.
void TRVVideoManager::didOutputGPUImageVideoRenderPixelBuffer(const CVPixelBufferRef& pixelBuffer, CMTime frameTime) {
    if (paraCtx_->isSupportedPreProcessor() && mpProcessManager_)
        mpProcessManager_->processVideoPixelBuffer(pixelBuffer, frameTime);
}

void TRVVideoManager::videoProcessorReloadData(const TRVVideoPreProcessorParaCtxPtr& param) {
    if (!param) return;
    // A field is written only when it differs, so the context's setters run only on real changes.
    if (paraCtx_->filterType() != param->filterType) paraCtx_->setFilterType(param->filterType);
    if (paraCtx_->isSupportedWaterMask() != param->isSupportedWaterMask)
        paraCtx_->setIsSupportedWaterMask(param->isSupportedWaterMask);
}

void TRVVideoManager::disOutputVideoProcessorLog(const std::string& line) { LogOutToConsole(line); }

void TRVVideoManager::outputMProcessorPixelBuffer(const CVPixelBufferRef& pixelBuffer, CMTime frameTime) {
    CaptureImageBlock snapshot;
    bool takeSnapshot = false;
    {
        std::lock_guard lock(mutex_);
        // The request is read and cleared together under the lock, so only one frame makes the
        // snapshot even when frames arrive concurrently. The image is built outside the lock.
        takeSnapshot = std::exchange(captureImage_.shouldCaptureImage, false);
        if (takeSnapshot) snapshot = captureImage_.captureImageBlock;
    }
    if (takeSnapshot) {
        const auto image = TRVVideoModuleUtil::imageFromPixelBuffer(pixelBuffer);
        if (snapshot) snapshot(image);
    }
    // Lent for the call: the receiver takes its own reference when it keeps the buffer.
    if (auto receiver = delegate()) receiver->didOutputVideoModuleEncodePixelBuffer(pixelBuffer, frameTime);
}

void TRVVideoManager::outputMProcessorRender(const std::shared_ptr<MTLTexture>& texture) {
    if (render_) render_->renderMTLTexture(texture);
}

void TRVVideoManager::outputMProcessorGLRender(GLuint texture, CGSize size, const std::shared_ptr<void>& textureHold) {
    if (render_) render_->renderOpenGLTexture(texture, size, textureHold);
}

// Preview is wanted only while a renderer exists and its display view is shown.
bool TRVVideoManager::isMProcessorPreviewWanted() const { return render_ && render_->isDisplayViewShown(); }

void TRVVideoManager::printMProcessorLog(const std::string& log) { LogOutToConsole(log); }

void TRVVideoManager::disOutputVideoCaptureLog(const std::string& log) { LogOutToConsole(log); }

void TRVVideoManager::videoCaptureReloadData(const std::shared_ptr<TRVVideoParaCtx>& param) {
    if (!param) return;
    auto& ctx = *paraCtx_;
    // Each camera field is copied into paraCtx_ only when it differs. The filter stage is then
    // refreshed from paraCtx_, and the camera device is read again in case the camera changed it.
    if (ctx.videoFps() != param->videoFps()) ctx.setVideoFps(param->videoFps());
    if (ctx.videoCameraOrientation() != param->videoCameraOrientation())
        ctx.setVideoCameraOrientation(param->videoCameraOrientation());
    if (ctx.videoOutputMode() != param->videoOutputMode()) ctx.setVideoOutputMode(param->videoOutputMode());
    if (ctx.videoStreamingQuality() != param->videoStreamingQuality())
        ctx.setVideoStreamingQuality(param->videoStreamingQuality());
    if (ctx.videoCaptureMode() != param->videoCaptureMode()) ctx.setVideoCaptureMode(param->videoCaptureMode());
    if (ctx.videoCameraPosition() != param->videoCameraPosition())
        ctx.setVideoCameraPosition(param->videoCameraPosition());
    if (ctx.isZoomGestureOn() != param->isZoomGestureOn()) ctx.setIsZoomGestureOn(param->isZoomGestureOn());
    if (ctx.isFrontPreViewMirroredOn() != param->isFrontPreViewMirroredOn())
        ctx.setIsFrontPreViewMirroredOn(param->isFrontPreViewMirroredOn());
    if (ctx.isFrontCodeMirroredOn() != param->isFrontCodeMirroredOn())
        ctx.setIsFrontCodeMirroredOn(param->isFrontCodeMirroredOn());
    if (ctx.zoomScale() != param->zoomScale()) ctx.setZoomScale(param->zoomScale());
    if (ctx.isSupportedAutoFocus() != param->isSupportedAutoFocus())
        ctx.setIsSupportedAutoFocus(param->isSupportedAutoFocus());
    if (ctx.isSupportedManualFocus() != param->isSupportedManualFocus())
        ctx.setIsSupportedManualFocus(param->isSupportedManualFocus());
    if (ctx.isSupportedManualFocusFrame() != param->isSupportedManualFocusFrame())
        ctx.setIsSupportedManualFocusFrame(param->isSupportedManualFocusFrame());
    reloadFilterStageParameters();
    // The lock covers only the read of the device; the field copies above do not take it.
    std::lock_guard lock(mutex_);
    if (capture_) cameraDevice_ = capture_->cameraDevice();
}

// Copies the module context into the filter stage's parameters, including the encode size, writing
// only the fields that differ. It does nothing when filtering is off.
void TRVVideoManager::reloadFilterStageParameters() {
    const auto stage = filterStage();
    if (!stage) return;
    auto& pre = *stage->videoPreParam();
    const auto& ctx = *paraCtx_;
    if (pre.mode != ctx.videoOutputMode()) pre.mode = ctx.videoOutputMode();
    if (pre.filterType != ctx.filterType()) pre.filterType = ctx.filterType();
    if (pre.isSupportedWaterMask != ctx.isSupportedWaterMask()) pre.isSupportedWaterMask = ctx.isSupportedWaterMask();
    if (pre.scaleMode() != ctx.scaleMode()) pre.setScaleMode(ctx.scaleMode());
    if (pre.videoProcessQuality() != ctx.videoStreamingQuality()) pre.setVideoProcessQuality(ctx.videoStreamingQuality());
    if (pre.videoProcessOrientation() != ctx.videoCameraOrientation())
        pre.setVideoProcessOrientation(ctx.videoCameraOrientation());
    if (pre.videoPosition() != ctx.videoCameraPosition()) pre.setVideoPosition(ctx.videoCameraPosition());
    if (pre.isFrontPreViewMirroredOn() != ctx.isFrontPreViewMirroredOn())
        pre.setIsFrontPreViewMirroredOn(ctx.isFrontPreViewMirroredOn());
    if (pre.isFrontCodeMirroredOn() != ctx.isFrontCodeMirroredOn())
        pre.setIsFrontCodeMirroredOn(ctx.isFrontCodeMirroredOn());
    if (pre.EncodeWidth != ctx.EncodeWidth()) pre.EncodeWidth = ctx.EncodeWidth();
    if (pre.EncodeHeight != ctx.EncodeHeight()) pre.EncodeHeight = ctx.EncodeHeight();
}

// ---- filters ----

void TRVVideoManager::cleanGPUCacheForAll() { TRVGIVideoProcessor::cleanGPUCache(); }

void TRVVideoManager::setFilterType(int64_t type) {
    // Filter calls reach the stage only when filtering is on; otherwise they are dropped without
    // notice.
    if (const auto stage = filterStage()) stage->setFilterType(static_cast<long>(type));
}

void TRVVideoManager::setWhiteningFilterIntensity(float value) {
    if (const auto stage = filterStage()) stage->setWhiteningFilterIntensity(value);
}

void TRVVideoManager::setSmoothFilterIntensity(float value) {
    if (const auto stage = filterStage()) stage->setSmoothFilterIntensity(value);
}

void TRVVideoManager::adjustBrightness(double value) {
    if (const auto stage = filterStage()) stage->adjustBrightness(value);
}

void TRVVideoManager::adjustExposure(double value) {
    if (const auto stage = filterStage()) stage->adjustExposure(value);
}

void TRVVideoManager::adjustContrast(double value) {
    if (const auto stage = filterStage()) stage->adjustContrast(value);
}

void TRVVideoManager::adjustSaturation(double value) {
    if (const auto stage = filterStage()) stage->adjustSaturation(value);
}

void TRVVideoManager::adjustHue(double value) {
    if (const auto stage = filterStage()) stage->adjustHue(value);
}

void TRVVideoManager::adjustSharpness(double value) {
    if (const auto stage = filterStage()) stage->adjustSharpness(value);
}

void TRVVideoManager::setCustomFilter(const IGNodePtr& filter) {
    if (const auto stage = filterStage()) stage->setCustomFilter(filter);
}

TRVGIVideoProcessorPtr TRVVideoManager::getVideoProcessor() const { return filterStage(); }

// ---- watermarks ----

bool TRVVideoManager::addWaterMark(std::shared_ptr<UIImage> image, CGRect rect, int64_t location) {
    // Returns false when there is no processing module, so callers can tell that the watermark was
    // not added.
    if (!paraCtx_->isSupportedPreProcessor() || !mpProcessManager_) return false;
    return mpProcessManager_->addWaterMark(std::move(image), rect, location);
}

bool TRVVideoManager::addGraffiti(std::shared_ptr<UIImage> image, CGRect rect, int64_t location) {
    // Graffiti takes the same path as a static watermark.
    return addWaterMark(std::move(image), rect, location);
}

bool TRVVideoManager::addDynamicWaterMarks(std::vector<std::shared_ptr<UIImage>> images, uint32_t fpsCount, bool loop,
                                           CGRect rect, int64_t location) {
    if (!paraCtx_->isSupportedPreProcessor() || !mpProcessManager_) return false;
    return mpProcessManager_->addDynamicWaterMarks(std::move(images), fpsCount, loop, rect, location);
}

void TRVVideoManager::closePreviewWaterMark(bool close) {
    if (paraCtx_->isSupportedPreProcessor() && mpProcessManager_) mpProcessManager_->closePreviewWaterMark(close);
}

void TRVVideoManager::closePreviewDynamicWaterMark(bool close) {
    if (paraCtx_->isSupportedPreProcessor() && mpProcessManager_)
        mpProcessManager_->closePreviewDynamicWaterMark(close);
}

void TRVVideoManager::cleanWaterMark() {
    if (paraCtx_->isSupportedPreProcessor() && mpProcessManager_) mpProcessManager_->cleanWaterMark();
}

// ---- snapshot ----

void TRVVideoManager::snapShotWithCompletionBlock(CaptureImageBlock block) {
    std::lock_guard lock(mutex_);
    // A new request replaces any pending one, and the replaced block is never called.
    captureImage_ = CaptureImageRequest{std::move(block), true};
}

// ---- context changes ----

void TRVVideoManager::setVideoFps(int64_t fps) {
    // Writes only the camera's context. With a non-camera input the call does nothing.
    if (auto camera = cameraContext()) camera->setVideoFps(static_cast<uint32_t>(fps));
}

void TRVVideoManager::setVideoCaptureMode(int64_t mode) {
    if (auto camera = cameraContext()) camera->setVideoCaptureMode(mode);
}

void TRVVideoManager::setVideoStreamingQuality(int64_t quality) {
    // The filter stage gets the new quality, then the camera. The processing module's crop is
    // refreshed from paraCtx_'s scale mode.
    if (const auto stage = filterStage()) stage->videoPreParam()->setVideoProcessQuality(static_cast<long>(quality));
    if (auto camera = cameraContext()) camera->setVideoStreamingQuality(quality);
    updateCropSize();
}

void TRVVideoManager::setVideoCameraPosition(int64_t position) {
    auto camera = cameraContext();
    if (!camera) return;
    camera->setVideoCameraPosition(position);
    if (!paraCtx_->isSupportedPreProcessor() || !mpProcessManager_) return;
    // Mirroring is derived from paraCtx_'s position and flags: a back camera turns off both the
    // preview and the encode mirror.
    const bool front = paraCtx_->videoCameraPosition() == TRVVideoCameraPositionFront;
    mpProcessManager_->switchPreviewMirrored(front && paraCtx_->isFrontPreViewMirroredOn());
    mpProcessManager_->switchEncodeMirrored(front && paraCtx_->isFrontCodeMirroredOn());
}

void TRVVideoManager::setVideoCameraOrientation(int64_t orientation) {
    if (auto camera = cameraContext()) camera->setVideoCameraOrientation(orientation);
    if (const auto stage = filterStage())
        stage->videoPreParam()->setVideoProcessOrientation(static_cast<long>(orientation));
    updateCropSize();
}

void TRVVideoManager::setVideoOutputMode(int64_t mode) {
    if (auto camera = cameraContext()) camera->setVideoOutputMode(mode);
}

void TRVVideoManager::setIsFlashOn(bool on) {
    if (auto camera = cameraContext()) camera->setIsFlashOn(on);
}

void TRVVideoManager::setIsZoomGestureOn(bool on) {
    if (auto camera = cameraContext()) camera->setIsZoomGestureOn(on);
}

// The camera's context keeps the mirror flags too: it hands them back after every camera switch,
// so it must hold the new value or the switch would undo the change.
void TRVVideoManager::setIsFrontPreViewMirroredOn(bool on) {
    // The camera's flag is written only when it differs.
    if (auto camera = cameraContext(); camera && camera->isFrontPreViewMirroredOn() != on)
        camera->setIsFrontPreViewMirroredOn(on);
    // A back camera keeps its preview mirror as it is; only the front position applies the flag.
    if (paraCtx_->videoCameraPosition() == TRVVideoCameraPositionFront)
        doSetPreviewMirror(paraCtx_->isFrontPreViewMirroredOn());
}

void TRVVideoManager::setIsFrontCodeMirroredOn(bool on) {
    if (auto camera = cameraContext(); camera && camera->isFrontCodeMirroredOn() != on)
        camera->setIsFrontCodeMirroredOn(on);
    // A non-front position leaves the encode mirror unchanged.
    if (paraCtx_->videoCameraPosition() != TRVVideoCameraPositionFront) return;
    if (paraCtx_->isSupportedPreProcessor() && mpProcessManager_)
        mpProcessManager_->switchEncodeMirrored(paraCtx_->isFrontCodeMirroredOn());
}

void TRVVideoManager::setIsSupportedAutoFocus(bool on) {
    if (auto camera = cameraContext()) camera->setIsSupportedAutoFocus(on);
}

void TRVVideoManager::setIsSupportedManualFocus(bool on) {
    if (auto camera = cameraContext()) camera->setIsSupportedManualFocus(on);
}

void TRVVideoManager::setIsSupportedManualFocusFrame(bool on) {
    if (auto camera = cameraContext()) camera->setIsSupportedManualFocusFrame(on);
}

// The watermark flag belongs to the filter stage's parameters.
void TRVVideoManager::setIsSupportedWaterMask(bool on) {
    if (const auto stage = filterStage()) stage->videoPreParam()->isSupportedWaterMask = on;
}

void TRVVideoManager::setScaleMode(int64_t mode) {
    if (const auto stage = filterStage()) stage->videoPreParam()->setScaleMode(static_cast<long>(mode));
    // updateCropSize passes paraCtx_'s scale mode to the processing module, not the mode given
    // here.
    updateCropSize();
}

void TRVVideoManager::setIsCaptureScreen(bool on) {
    if (auto camera = cameraContext()) camera->setIsCaptureScreen(on);
}

void TRVVideoManager::setVideoInputType(int64_t type) {
    // After the switch the current input is cached again. A camera gets its position block and
    // mirror reinstalled. Any other input has its preview mirror set by the front-preview flag,
    // whatever the position.
    inputManager_->switchVideoInput(type);
    {
        std::lock_guard lock(mutex_);
        videoInput_ = inputManager_->currentVideoInput();
    }
    if (type == TRVVideoInputTypeCamera)
        doSetupCapture();
    else
        doSetPreviewMirror(paraCtx_->isFrontPreViewMirroredOn());
}

void TRVVideoManager::setRenderFillMode(int64_t mode) {
    if (render_) render_->renderChangeFillMode(mode);
}

void TRVVideoManager::setRenderType(int64_t type) {
    if (render_) render_->renderChangeRenderType(type);
}

// ---- render timing ----

template <typename F>
void TRVVideoManager::notifyRenderDelegate(F&& call) {
    // Each render timing call is dropped when the render delegate is gone. Otherwise it is passed
    // on unchanged.
    if (auto receiver = renderDelegate()) call(*receiver);
}

void TRVVideoManager::renderViewDidChangeRenderType(const std::shared_ptr<UIView>& view, int64_t renderType) {
    notifyRenderDelegate([&](TRVVideoModuleRenderDelegate& d) { d.renderViewDidChangeRenderType(view, renderType); });
}
void TRVVideoManager::renderViewRenderDispatchBegin(const std::shared_ptr<UIView>& view, uint64_t ms) {
    notifyRenderDelegate([&](TRVVideoModuleRenderDelegate& d) { d.renderViewRenderDispatchBegin(view, ms); });
}
void TRVVideoManager::renderViewRenderDispatchEnd(const std::shared_ptr<UIView>& view, uint64_t ms) {
    notifyRenderDelegate([&](TRVVideoModuleRenderDelegate& d) { d.renderViewRenderDispatchEnd(view, ms); });
}
void TRVVideoManager::renderViewRenderDuration(const std::shared_ptr<UIView>& view, uint64_t ms) {
    notifyRenderDelegate([&](TRVVideoModuleRenderDelegate& d) { d.renderViewRenderDuration(view, ms); });
}
void TRVVideoManager::renderViewRenderReallyBegin(const std::shared_ptr<UIView>& view, uint64_t ms) {
    notifyRenderDelegate([&](TRVVideoModuleRenderDelegate& d) { d.renderViewRenderReallyBegin(view, ms); });
}
void TRVVideoManager::renderViewRenderReallyEnd(const std::shared_ptr<UIView>& view, uint64_t ms) {
    notifyRenderDelegate([&](TRVVideoModuleRenderDelegate& d) { d.renderViewRenderReallyEnd(view, ms); });
}

// ---- delegates ----

std::shared_ptr<TRVVideoModuleDelegate> TRVVideoManager::delegate() const {
    // Each weak delegate is locked under mutex_, and the caller keeps a strong reference for the
    // length of its call.
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}
void TRVVideoManager::setDelegate(std::weak_ptr<TRVVideoModuleDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}
std::shared_ptr<TRVVideoModulePreProcessorDelegate> TRVVideoManager::ppDelegate() const {
    std::lock_guard lock(mutex_);
    return ppDelegate_.lock();
}
void TRVVideoManager::setPpDelegate(std::weak_ptr<TRVVideoModulePreProcessorDelegate> delegate) {
    std::lock_guard lock(mutex_);
    ppDelegate_ = std::move(delegate);
}
std::shared_ptr<TRVVideoModuleLogDelegate> TRVVideoManager::logDelegate() const {
    std::lock_guard lock(mutex_);
    return logDelegate_.lock();
}
void TRVVideoManager::setLogDelegate(std::weak_ptr<TRVVideoModuleLogDelegate> delegate) {
    std::lock_guard lock(mutex_);
    logDelegate_ = std::move(delegate);
}
std::shared_ptr<TRVVideoModuleRenderDelegate> TRVVideoManager::renderDelegate() const {
    std::lock_guard lock(mutex_);
    return renderDelegate_.lock();
}
void TRVVideoManager::setRenderDelegate(std::weak_ptr<TRVVideoModuleRenderDelegate> delegate) {
    std::lock_guard lock(mutex_);
    renderDelegate_ = std::move(delegate);
}
