// Preview and camera calls of the capture object: showing, pausing and resuming the preview,
// the video parameters, the quality switch and the camera switch. Each forwards to the video
// module, mostly through its parameter context, whose setters pass the change on at once.

#include "QZMediaCapture/QZMediaCapture.h"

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

void QZMediaCapture::startVideoPreview(const std::shared_ptr<UIView>& container) {
    QZLogInfo("---打开预览界面---");
    const auto module = videoModule();
    if (!module) return;
    if (const auto view = module->displayView()) {
        view->setFrame(container ? container->frame() : CGRectZero);
        if (container) container->addSubview(view);
        view->setAutoresizesSubviews(true);
        view->setAutoresizingMask(kPreviewAutoresizing);
    }
    module->start();
}

void QZMediaCapture::pauseVideoPreview() {
    QZLogInfo("---暂停预览界面---");
    if (const auto module = videoModule()) module->stop();
}

void QZMediaCapture::resumeVideoPreview() {
    QZLogInfo("---继续预览界面---");
    if (const auto module = videoModule()) module->start();
}

void QZMediaCapture::setBitrate(int32_t bitrate, int32_t fps, int32_t cameraOrientation) {
    QZLogInfo("---设置视频参数---");
    auto& video = *sQZParaCtx_->sQZVideoParaCtx;
    video.fps = fps;
    video.bitrate = bitrate;
    if (const auto module = videoModule()) {
        module->videoModuleParaCtx()->setVideoFps(static_cast<uint32_t>(fps));
        module->videoModuleParaCtx()->setVideoCameraOrientation(cameraOrientation);
    }
    if (const auto encoder = videoEncodeManager()) encoder->setVideoParameters(bitrate, fps);
}

bool QZMediaCapture::switchVideoStreamingQuality(int32_t quality, std::function<void(int32_t quality)> block) {
    const auto now = static_cast<int64_t>(CACurrentMediaTime());
    if (static_cast<double>(now - lastChangRes_.load()) <= kQualitySwitchWindow) {
        QZLogInfo("---手动切换分辨率:5s内不允许连续切换---");
        return false;
    }
    lastChangRes_.store(now);
    QZLogInfo("---手动切换分辨率---");
    auto& video = *sQZParaCtx_->sQZVideoParaCtx;
    video.videoStreamingQuality = quality;
    std::weak_ptr<QZMediaCapture> weakSelf = weak_from_this();
    QZSwitchClassify::shareInstance()->videoQuailty(video, [weakSelf](int64_t fps, int64_t bitrate) {
        if (const auto self = weakSelf.lock())
            self->setBitrate(static_cast<int32_t>(bitrate), static_cast<int32_t>(fps),
                             self->sQZParaCtx_->sQZVideoParaCtx->interfaceOrientation);
    });
    const auto module = videoModule();
    if (!module) return true;
    if (module->videoModuleParaCtx()->videoStreamingQuality() != quality + 1) {
        std::lock_guard lock(m_mutex_livestream);
        if (mediaLiveStream_) mediaLiveStream_->SetOption(QZ_MEDIA_OPTION_QOS_REOPEN, nullptr, false);
    }
    std::weak_ptr<TRVVideoManager> weakModule = module;
    std::weak_ptr<TRVVideoCESManager> weakEncoder = videoEncodeManager();
    module->setVideoStreamingQualityBlock([block, weakModule, weakEncoder](int64_t level) {
        if (block) {
            if (const auto m = weakModule.lock()) m->cleanWaterMark();
            block(static_cast<int32_t>(level - 1));
        }
        if (const auto encoder = weakEncoder.lock()) encoder->switchVideoStreamingQuality(static_cast<int32_t>(level - 1));
    });
    module->videoModuleParaCtx()->setVideoStreamingQuality(quality + 1);
    return true;
}

int32_t QZMediaCapture::switchCamera(std::function<void(int32_t position)> block) {
    const auto module = videoModule();
    if (!module) return 0;
    const auto ctx = module->videoModuleParaCtx();
    std::weak_ptr<TRVVideoModuleParaCtx> weakCtx = ctx;
    module->setCameraPostionBlock([block, weakCtx] {
        const auto c = weakCtx.lock();
        if (block && c) block(static_cast<int32_t>(c->videoCameraPosition()));
    });
    ctx->setVideoCameraPosition(ctx->videoCameraPosition() != 0 ? 0 : 1);
    const auto position = static_cast<int32_t>(ctx->videoCameraPosition());
    QZLogInfo("---切换前后摄像头:%s---", QZSwitchClassify::shareInstance()->switchCamera(position).c_str());
    return position;
}
