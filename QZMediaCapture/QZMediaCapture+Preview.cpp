// Preview and picture calls of the capture object: showing, pausing and resuming the preview,
// the video parameters, the quality switch, the camera switch, filters, zoom, flash, snapshots,
// watermarks and the front-camera mirrors. Each forwards to the video module, mostly through its
// parameter context, whose setters pass the change on at once.

#include "QZMediaCapture/QZMediaCaptureImpl.h"

#include "LiveStreaming/src/nMediaTypes.h"
#include "Platform/QuartzCore/CACurrentMediaTime.h"
#include "QZCommon/QZSwitchClassify.h"
#include "TRVBasicModuleFramework/TRVLogger.h"
#include "TRVCoder/TRVVideoCESManager.h"
#include "Video/VideoModule/TRVVideoModule/TRVVideoManager.h"
#include "Video/VideoModule/TRVVideoModule/TRVVideoModuleParaCtx.h"

namespace {

// Autoresizing of the preview in its container: flexible left margin, width, height and bottom margin.
constexpr UIViewAutoresizing kPreviewAutoresizing = 27;
// Seconds within which a second quality switch is refused.
constexpr double kQualitySwitchWindow = 5.0;

} // namespace

void QZMediaCaptureImpl::startVideoPreview(const std::shared_ptr<UIView>& container) {
    QZLogInfo("---打开预览界面---");
    const auto module = videoModule();
    if (!module) return;
    if (const auto view = module->displayView()) {
        // The view takes the container's frame, not its bounds. Without a container, the frame is
        // zero and the view is not added anywhere.
        view->setFrame(container ? container->frame() : CGRectZero);
        if (container) container->addSubview(view);
        view->setAutoresizesSubviews(true);
        view->setAutoresizingMask(kPreviewAutoresizing);
    }
    // The module is started even when it has no display view.
    module->start();
}

void QZMediaCaptureImpl::pauseVideoPreview() {
    QZLogInfo("---暂停预览界面---");
    // Pausing the preview stops the whole video module; resumeVideoPreview starts it again.
    if (const auto module = videoModule()) module->stop();
}

void QZMediaCaptureImpl::resumeVideoPreview() {
    QZLogInfo("---继续预览界面---");
    if (const auto module = videoModule()) module->start();
}

void QZMediaCaptureImpl::setBitrate(int32_t bitrate, int32_t fps, int32_t cameraOrientation) {
    QZLogInfo("---设置视频参数---");
    // The shared parameters are updated first. The module then gets fps and camera orientation,
    // and the encoder gets bitrate and fps.
    auto& video = *sQZParaCtx_->sQZVideoParaCtx;
    video.fps = fps;
    video.bitrate = bitrate;
    if (const auto module = videoModule()) {
        module->videoModuleParaCtx()->setVideoFps(static_cast<uint32_t>(fps));
        module->videoModuleParaCtx()->setVideoCameraOrientation(cameraOrientation);
    }
    if (const auto encoder = videoEncodeManager()) encoder->setVideoParameters(bitrate, fps);
}

bool QZMediaCaptureImpl::switchVideoStreamingQuality(int32_t quality, std::function<void(int32_t quality)> block) {
    // The time is truncated to whole seconds. Example: last switch at 100 and now 105 is refused;
    // 106 is accepted.
    const auto now = static_cast<int64_t>(CACurrentMediaTime());
    if (static_cast<double>(now - lastChangRes_.load()) <= kQualitySwitchWindow) {
        QZLogInfo("---手动切换分辨率:5s内不允许连续切换---");
        return false;
    }
    // The time is stored only when a switch is accepted, so refused calls do not extend the
    // window.
    lastChangRes_.store(now);
    QZLogInfo("---手动切换分辨率---");
    auto& video = *sQZParaCtx_->sQZVideoParaCtx;
    video.videoStreamingQuality = quality;
    std::weak_ptr<QZMediaCaptureImpl> weakSelf = weak_from_this();
    // The fps and bitrate for the new quality are applied through setBitrate with the stored
    // interface orientation. The weak reference lets the object be destroyed before the answer
    // arrives.
    QZSwitchClassify::shareInstance()->videoQuailty(video, [weakSelf](int64_t fps, int64_t bitrate) {
        if (const auto self = weakSelf.lock())
            self->setBitrate(static_cast<int32_t>(bitrate), static_cast<int32_t>(fps),
                             self->sQZParaCtx_->sQZVideoParaCtx->interfaceOrientation);
    });
    const auto module = videoModule();
    if (!module) return true;
    // The module counts qualities from one, so quality 2 is 3 there. The stream is asked to reopen
    // its QoS only when that value actually changes.
    if (module->videoModuleParaCtx()->videoStreamingQuality() != quality + 1) {
        std::lock_guard lock(m_mutex_livestream);
        if (mediaLiveStream_) mediaLiveStream_->SetOption(QZ_MEDIA_OPTION_QOS_REOPEN, nullptr, false);
    }
    std::weak_ptr<TRVVideoManager> weakModule = module;
    std::weak_ptr<TRVVideoCESManager> weakEncoder = videoEncodeManager();
    // The module reports its one-based level; the user and the encoder receive it minus one.
    // Watermarks are cleared only when a user block was given, but the encoder switches in every
    // case.
    module->setVideoStreamingQualityBlock([block, weakModule, weakEncoder](int64_t level) {
        if (block) {
            if (const auto m = weakModule.lock()) m->cleanWaterMark();
            block(static_cast<int32_t>(level - 1));
        }
        if (const auto encoder = weakEncoder.lock()) encoder->switchVideoStreamingQuality(static_cast<int32_t>(level - 1));
    });
    // The block is installed before the quality is set, so it is already in place when the module
    // applies the change.
    module->videoModuleParaCtx()->setVideoStreamingQuality(quality + 1);
    return true;
}

int32_t QZMediaCaptureImpl::switchCamera(std::function<void(int32_t position)> block) {
    const auto module = videoModule();
    // Without a video module, nothing switches and 0 is returned.
    if (!module) return 0;
    const auto ctx = module->videoModuleParaCtx();
    std::weak_ptr<TRVVideoModuleParaCtx> weakCtx = ctx;
    // The block reads the position when the module reports the switch, not when the block was set.
    module->setCameraPostionBlock([block, weakCtx] {
        const auto c = weakCtx.lock();
        if (block && c) block(static_cast<int32_t>(c->videoCameraPosition()));
    });
    // Any nonzero position becomes 0, and 0 becomes 1.
    ctx->setVideoCameraPosition(ctx->videoCameraPosition() != 0 ? 0 : 1);
    const auto position = static_cast<int32_t>(ctx->videoCameraPosition());
    QZLogInfo("---切换前后摄像头:%s---", QZSwitchClassify::shareInstance()->switchCamera(position).c_str());
    return position;
}

void QZMediaCaptureImpl::setFilterType(int32_t type) {
    if (const auto module = videoModule()) module->setFilterType(type);
    QZLogInfo("---设置滤镜类型:%s---", QZSwitchClassify::shareInstance()->filterType(type).c_str());
}

void QZMediaCaptureImpl::setSmoothFilterIntensity(float intensity) {
    if (const auto module = videoModule()) module->setSmoothFilterIntensity(intensity);
    QZLogInfo("---设置磨皮强度:%f---", static_cast<double>(intensity));
}

void QZMediaCaptureImpl::setWhiteningFilterIntensity(float intensity) {
    if (const auto module = videoModule()) module->setWhiteningFilterIntensity(intensity);
    QZLogInfo("---设置美白强度:%f---", static_cast<double>(intensity));
}

void QZMediaCaptureImpl::adjustExposure(double exposure) {
    if (const auto module = videoModule()) module->adjustExposure(exposure);
    QZLogInfo("---设置曝光强度:%f---", exposure);
}

void QZMediaCaptureImpl::setOnZoomScaleValueChanged(std::function<void(double scale)> block) {
    if (const auto module = videoModule()) module->setTRVZoomScaleValueBlock(std::move(block));
    QZLogInfo("---设置摄像头变焦回调---");
}

double QZMediaCaptureImpl::getMaxZoomScale() {
    const auto module = videoModule();
    // Without a module, the maximum is 1.0.
    const double maximum = module ? module->getMaxZoomScale() : 1.0;
    QZLogInfo("---设置摄像头伸缩最大极限值:%f---", maximum);
    return maximum;
}

void QZMediaCaptureImpl::setZoomScale(double scale) {
    // Written so that a non-number also applies as 1.0.
    const double applied = scale > 1.0 ? scale : 1.0;
    if (const auto module = videoModule()) module->changeZoomScale(applied);
    // The clamped value is stored even when there is no module.
    zoomScale_.store(applied);
    QZLogInfo("---设置摄像头伸缩:%f---", applied);
}

void QZMediaCaptureImpl::setFlash(bool on) {
    if (const auto module = videoModule()) module->videoModuleParaCtx()->setIsFlashOn(on);
    // The flag is stored whether or not a module received it.
    flash_.store(on);
    QZLogInfo("---设置闪光灯:%s---", on ? "开" : "关");
}

void QZMediaCaptureImpl::snapShotWithCompletionBlock(SnapshotBlock block) {
    if (const auto module = videoModule()) module->snapShotWithCompletionBlock(std::move(block));
    QZLogInfo("---设置截屏---");
}

void QZMediaCaptureImpl::addGraffiti(std::shared_ptr<UIImage> image, CGRect rect, int32_t location) {
    QZLogInfo("---添加涂鸦---");
    if (const auto module = videoModule()) module->addGraffiti(std::move(image), rect, location);
}

void QZMediaCaptureImpl::addWaterMark(std::shared_ptr<UIImage> image, CGRect rect, int32_t location) {
    QZLogInfo("---添加静态水印---");
    if (const auto module = videoModule()) module->addWaterMark(std::move(image), rect, location);
}

void QZMediaCaptureImpl::addDynamicWaterMarks(std::vector<std::shared_ptr<UIImage>> images, uint32_t fpsCount, bool loop,
                                          CGRect rect, int32_t location) {
    QZLogInfo("---添加动态水印---");
    if (const auto module = videoModule())
        module->addDynamicWaterMarks(std::move(images), fpsCount, loop, rect, location);
}

void QZMediaCaptureImpl::closePreviewWaterMark(bool close) {
    QZLogInfo("---关闭静态水印：%d---", close ? 1 : 0);
    if (const auto module = videoModule()) module->closePreviewWaterMark(close);
}

void QZMediaCaptureImpl::closePreviewDynamicWaterMark(bool close) {
    QZLogInfo("---关闭动态水印：%d---", close ? 1 : 0);
    if (const auto module = videoModule()) module->closePreviewDynamicWaterMark(close);
}

void QZMediaCaptureImpl::cleanWaterMark() {
    QZLogInfo("---清除水印---");
    if (const auto module = videoModule()) module->cleanWaterMark();
}

bool QZMediaCaptureImpl::changeIsFrontPreViewMirrored() {
    auto& video = *sQZParaCtx_->sQZVideoParaCtx;
    // The new value is derived from the stored flag, not from the module's state, and is stored
    // after the module is told.
    const bool mirrored = !video.isFrontCameraMirroredPreView;
    if (const auto module = videoModule()) module->videoModuleParaCtx()->setIsFrontPreViewMirroredOn(mirrored);
    video.isFrontCameraMirroredPreView = mirrored;
    return mirrored;
}

bool QZMediaCaptureImpl::changeIsFrontCodeMirrored() {
    auto& video = *sQZParaCtx_->sQZVideoParaCtx;
    // This mirror flag is for the encoded picture and toggles the same way as the preview flag.
    const bool mirrored = !video.isFrontCameraMirroredCode;
    if (const auto module = videoModule()) module->videoModuleParaCtx()->setIsFrontCodeMirroredOn(mirrored);
    video.isFrontCameraMirroredCode = mirrored;
    return mirrored;
}
