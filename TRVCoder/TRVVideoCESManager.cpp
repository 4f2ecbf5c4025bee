/*
 * Runs a video push as stages on separate dispatch queues. captureSampleBuffer hops each buffer
 * onto the capture queue, where it is stamped and queued. videoEncode loops on the encode queue
 * and feeds frames to the encoder manager. The encoder calls back videoEncodeManagerFrame, which
 * forwards each encoded frame to the send manager. isLiving_ and push_ gate every stage, and a
 * dispatch group around each encode pass lets stopVideoLiveStream wait until no pass is running.
 * Encoder parameters are an immutable shared object replaced under paramMutex_, and calls into the
 * encoder manager take encoderMutex_.
 */
#include "TRVCoder/TRVVideoCESManager.h"

#include "LiveStreaming/src/nMediaLiveStreaming.h"
#include "Platform/QuartzCore/CACurrentMediaTime.h"
#include "QZCommon/QZMediaCaptureUtils.h"
#include "TRVAVCoder/TRVVideoCoder/TRVYUVConverter.h"
#include "TRVBasicModuleFramework/TRVLogger.h"
#include "TRVCoder/TRVAVBaseTimer.h"
#include "TRVCoder/TRVAVCoderUtil.h"
#include "TRVCoder/TRVAVSendManager.h"
#include "TRVCoder/TRVMonitorDataTransfer.h"

namespace {

// Media time in seconds, scaled to whole milliseconds and truncated.
uint64_t nowMs() { return static_cast<uint64_t>(CACurrentMediaTime() * 1000.0); }

// Width and height of the picture (plane 0 of a planar buffer); false without a picture.
bool pictureSize(const CMSampleBufferRef& sampleBuffer, int64_t* width, int64_t* height) {
    const CVImageBufferRef image = CMSampleBufferGetImageBuffer(sampleBuffer);
    if (!image) return false;
    // For a planar buffer such as NV12, plane 0 holds the full-size luma, so its size is the
    // picture's size.
    if (CVPixelBufferIsPlanar(image)) {
        *width = static_cast<int64_t>(CVPixelBufferGetWidthOfPlane(image, 0));
        *height = static_cast<int64_t>(CVPixelBufferGetHeightOfPlane(image, 0));
    } else {
        *width = static_cast<int64_t>(CVPixelBufferGetWidth(image));
        *height = static_cast<int64_t>(CVPixelBufferGetHeight(image));
    }
    return true;
}

}  // namespace

std::shared_ptr<TRVVideoCESManager> TRVVideoCESManager::initWithVideoConfiguration(
    std::shared_ptr<QZVideoParaCtxConfiguration> videoConfiguration, bool isUseHwEncoder,
    const TRVVideoEncoderFactory& factory) {
    // A missing configuration and a missing encoder both return null, so a caller never gets a
    // manager without an encoder manager.
    if (!videoConfiguration) {
        QZLogError("TRVVideoCESManager: no video configuration");
        return nullptr;
    }
    // Built with new because the constructor is private; the shared_ptr must exist before the
    // encoder manager is made, since the manager is passed to it.
    std::shared_ptr<TRVVideoCESManager> manager(new TRVVideoCESManager(std::move(videoConfiguration), isUseHwEncoder));
    auto param = manager->paramsFromConfiguration();
    manager->setParams(param);
    manager->encoderManager_ = TRVVideoEncodeManager::initWithVideoParaCtx(param, manager, factory);
    if (!manager->encoderManager_) {
        QZLogError("TRVVideoCESManager: no video encoder for the configuration");
        return nullptr;
    }
    manager->encoderManager_->setDelegate(manager);
    // Encode size and QoS rate start from the configuration, so a first frame of the configured
    // size does not count as a size change.
    manager->encodeWidth_ = param->width;
    manager->encodeHeight_ = param->height;
    {
        std::lock_guard lock(manager->qosMutex_);
        manager->qosFps_ = manager->videoConfiguration_->fps;
        manager->qosBitrate_ = manager->videoConfiguration_->bitrate;
    }
    return manager;
}

TRVVideoCESManager::TRVVideoCESManager(std::shared_ptr<QZVideoParaCtxConfiguration> configuration,
                                       bool isUseHwEncoder)
    : videoConfiguration_(std::move(configuration)),
      isUseHwEncoder_(isUseHwEncoder),
      encodebufferQueue_(TRVBufferQueue<TRVVideoFrame>::initWithMaxCapacity(kEncodeQueueCapacity)),
      captureQueue_(dispatch_queue_create("com.zembrix.videoCaptureQueue")),
      encodeQueue_(dispatch_queue_create("com.zembrix.videoEncodeQueue")),
      videoGroup_(dispatch_group_create()),
      videoQueue_(dispatch_queue_create("com.zembrix.videoQueue")) {}

TRVVideoCESManager::~TRVVideoCESManager() = default;

std::shared_ptr<TRVVideoEncodeParam> TRVVideoCESManager::paramsFromConfiguration() const {
    return TRVAVCoderUtil::videoParaCtxConfiguration(*videoConfiguration_, isUseHwEncoder_.load());
}

std::shared_ptr<TRVVideoEncodeParam> TRVVideoCESManager::videoEncParamCtx() const {
    std::lock_guard lock(paramMutex_);
    return videoEncParamCtx_;
}

void TRVVideoCESManager::setParams(std::shared_ptr<TRVVideoEncodeParam> param) {
    std::lock_guard lock(paramMutex_);
    videoEncParamCtx_ = std::move(param);
}

void TRVVideoCESManager::setStartHandler(std::function<void()> handler) {
    std::lock_guard lock(handlerMutex_);
    startHandler_ = std::move(handler);
}

void TRVVideoCESManager::setHeadWaitingHandler(std::function<void()> handler) {
    std::lock_guard lock(handlerMutex_);
    headWaitingHandler_ = std::move(handler);
}

// ---------------------------------------------------------------- capture

void TRVVideoCESManager::captureSampleBuffer(const CMSampleBufferRef& sampleBuffer) {
    // The push number is read on the caller's thread, so a hop runs against the push that was live
    // when the buffer arrived; the weak pointer lets a queued hop lapse once the manager is gone.
    if (!isLiving_ || !sampleBuffer) return;
    const uint64_t push = push_.load();
    std::weak_ptr<TRVVideoCESManager> weakSelf = weak_from_this();
    dispatch_async(captureQueue_, [weakSelf, sampleBuffer, push] {
        if (auto self = weakSelf.lock()) self->captureHop(sampleBuffer, push);
    });
}

void TRVVideoCESManager::captureHop(const CMSampleBufferRef& sampleBuffer, uint64_t push) {
    // A hop queued before a stop must not stamp on the capture clock or queue into a later push.
    if (!isLiving_ || push != push_.load()) return;
    // Back-pressure: while 20 or more encoded frames wait at the send manager, the buffer is
    // dropped, though the capture is still counted for monitoring.
    if (TRVAVSendManager::shareInstance()->getVideoBufferQueueCount() < kMaxWaitingEncodedFrames) {
        std::shared_ptr<TRVVideoFrame> frame;
        {
            std::lock_guard lock(frameMutex_);
            if (!isPause_) {
                frame = std::make_shared<TRVVideoFrame>();
                frame->sampleBuffer = sampleBuffer;
                frame->timestamp = nextCaptureStamp();
                // Kept so that a pause can repeat this picture.
                lastEncodeVideoFrame_ = frame;
            } else if (lastEncodeVideoFrame_) {
                // Paused: the last picture again, with a fresh stamp (refused while still queued).
                frame = lastEncodeVideoFrame_;
                frame->timestamp = nextCaptureStamp();
            }
        }
        if (frame) encodebufferQueue_->enqueue(std::move(frame));
    }
    TRVMonitorDataTransfer::shareInstance()->videoCapture();
}

// Example: the clock gives 1000 for two hops in a row; the second is raised to 1001, and a
// following 1001 becomes 1002.
uint64_t TRVVideoCESManager::nextCaptureStamp() {
    auto stamp = static_cast<uint64_t>(TRVAVBaseTimer::shareInstance()->videoCapture(static_cast<int64_t>(nowMs())));
    std::lock_guard lock(lastVideoCaptureTimeMutex_);
    // Hops worked off back to back (a capture queue catching up) fall into one millisecond of
    // the clock: each picture still needs its own, later decode time.
    if (hasVideoCaptureTime_ && stamp <= lastVideoCaptureTime_) stamp = lastVideoCaptureTime_ + 1;
    lastVideoCaptureTime_ = stamp;
    hasVideoCaptureTime_ = true;
    return stamp;
}

uint64_t TRVVideoCESManager::getLastVideoCaptureTime() const {
    std::lock_guard lock(lastVideoCaptureTimeMutex_);
    return lastVideoCaptureTime_;
}

// ---------------------------------------------------------------- start and the encode loop

void TRVVideoCESManager::startVideoLiveStream(IMediaLiveStream* mediaLiveStream) {
    // A second start while living is only logged; nothing is reset.
    if (isLiving_) {
        QZLogInfo("视频正在推流中");
        return;
    }
    // In step with the capture hop: what a hop of an earlier push left behind goes, and this
    // push's stamps start afresh.
    dispatch_sync(captureQueue_, [this, mediaLiveStream] {
        encodebufferQueue_->clearQueue();
        {
            std::lock_guard lock(lastVideoCaptureTimeMutex_);
            lastVideoCaptureTime_ = 0;
            hasVideoCaptureTime_ = false;
        }
        mediaLiveStream_ = mediaLiveStream;
        isFirstFrame_ = true;
        push_.fetch_add(1);
        isLiving_ = true;
    });
    std::weak_ptr<TRVVideoCESManager> weakSelf = weak_from_this();
    // The loop holds the encode queue until isLiving_ drops; the weak pointer keeps the queued
    // task from holding the manager.
    dispatch_async(encodeQueue_, [weakSelf] {
        if (auto self = weakSelf.lock()) self->videoEncode();
    });
}

void TRVVideoCESManager::videoEncode() {
    while (isLiving_) {
        auto frame = encodebufferQueue_->dequeue();
        // A null result just loops back to test isLiving_ again.
        if (!frame) continue;
        // Every pass sits inside the group, so stop's group notify fires only when no pass is
        // running.
        dispatch_group_enter(videoGroup_);
        // A stop turns living off before it waits for the group: a pass that entered after
        // that leaves the engine and the encoder alone.
        if (isLiving_) encodePass(frame);
        dispatch_group_leave(videoGroup_);
    }
}

void TRVVideoCESManager::encodePass(const std::shared_ptr<TRVVideoFrame>& frame) {
    CMSampleBufferRef sampleBuffer;
    uint64_t timestamp = 0;
    {
        // Buffer and stamp are read under frameMutex_ because a pause may re-stamp this record or
        // swap in its copied buffer at the same time.
        std::lock_guard lock(frameMutex_);
        sampleBuffer = frame->sampleBuffer;
        timestamp = frame->timestamp;
    }
    // The engine pointer is read once, so the whole pass uses one value even if clear nulls it.
    IMediaLiveStream* engine = mediaLiveStream_;
    // The size check comes before first-frame setup, so the stream is initialised with this
    // picture's size instead of the configured one.
    const bool sizeChanged = checkResetEncodersWithSampleBuffer(sampleBuffer);
    // exchange lets only the first pass of a push initialise the stream.
    if (isFirstFrame_.exchange(false)) initVideoStreamSampleBuffer(sampleBuffer, engine);

    // A frame that triggers a rebuild is not itself encoded.
    if (sizeChanged || isQosChange_) {
        rebuildEncoder(sampleBuffer, sizeChanged, engine);
        return;
    }
    std::lock_guard encoderLock(encoderMutex_);
    if (engine) {
        unsigned int bitrate = 0;
        unsigned int frameRate = 0;
        // The engine's current rate goes into the encoder on every frame; when the engine asks to
        // skip, the frame is dropped and the encode-time record keeps its previous frame.
        engine->GetVideoRate(bitrate, frameRate);
        encoderManager_->setVideoRate(bitrate, frameRate);
        if (engine->VideoDetectNeedSkip()) return;
    }
    {
        // The start time and stamp let videoEncodeManagerFrame measure the encode time of this
        // same frame.
        std::lock_guard lock(encodeTimeMutex_);
        currentTime1_ = nowMs();
        videoFrameTimestamp_ = timestamp;
        hasVideoFrame_ = true;
    }
    encoderManager_->encodeSampleBuffer(sampleBuffer, timestamp);
    TRVMonitorDataTransfer::shareInstance()->videoEncode();
}

bool TRVVideoCESManager::checkResetEncodersWithSampleBuffer(const CMSampleBufferRef& sampleBuffer) {
    int64_t width = 0;
    int64_t height = 0;
    if (!pictureSize(sampleBuffer, &width, &height)) return false;
    // Only a real change updates the stored size and reports true; a missing picture reports no
    // change.
    if (width == encodeWidth_ && height == encodeHeight_) return false;
    encodeWidth_ = width;
    encodeHeight_ = height;
    return true;
}

void TRVVideoCESManager::rebuildEncoder(const CMSampleBufferRef& sampleBuffer, bool sizeChanged,
                                        IMediaLiveStream* engine) {
    QZLogInfo("重置编码器");
    // A copy, since the shared parameters are replaced rather than edited.
    auto param = std::make_shared<TRVVideoEncodeParam>(*videoEncParamCtx());
    if (sizeChanged) {
        param->width = encodeWidth_;
        param->height = encodeHeight_;
    }
    // QoS values are applied after the size change and win: buffers turning 720x1280 while QoS
    // asks for 540x960 give 540x960. exchange clears the flag, so one request rebuilds once.
    if (isQosChange_.exchange(false)) {
        std::lock_guard lock(qosMutex_);
        param->width = qosWidth_;
        param->height = qosHeight_;
        param->maxFramerate = qosFps_;
        param->maxBitrate = qosBitrate_;
    }
    // Frames encoded with the old settings that still wait to be sent are dropped.
    TRVAVSendManager::shareInstance()->clearVideoBufferQueue();
    // Example: maxBitrate 2000000 at 30 fps gives min 1000000, start and target 2000000, and a GOP
    // of 60 frames.
    param->minBitrate = param->maxBitrate / 2;
    param->startBitrate = param->targetBitrate = param->maxBitrate;
    param->gopSize = 2 * param->maxFramerate;
    bool running = true;
    {
        std::lock_guard encoderLock(encoderMutex_);
        param->isUseHwEncoder = isUseHwEncoder_;
        setParams(param);
        encoderManager_->setVideoEncodeParam(param);
        // When the reset fails, the encoder manager may switch between hardware and software; the
        // flag flips only when it does, and the push error is raised when no switch was possible
        // or the retry also failed.
        if (!encoderManager_->resetCompressionSession()) {
            QZLogInfo("重置编码器失败");
            running = false;
            if (encoderManager_->requestSwitchEncoder()) {
                isUseHwEncoder_ = !isUseHwEncoder_;
                // The encoder switched to still holds the parameters it last had: it must run
                // with the current ones.
                auto current = std::make_shared<TRVVideoEncodeParam>(*param);
                current->isUseHwEncoder = isUseHwEncoder_;
                setParams(current);
                encoderManager_->setVideoEncodeParam(current);
                running = encoderManager_->resetCompressionSession();
                param = current;
            }
        }
    }
    if (!running) QZMediaCaptureUtils::checkLiveSteamError("视频流推流出错", QZPipelineErrorVideoPush);

    // The engine's defaults are overlaid with the buffer and the final parameters; without an
    // engine the context is filled but not used.
    SVideoParamContext context;
    if (engine) engine->GetDefaultVideoParamCtx(&context);
    TRVAVCoderUtil::SampleBufferToVideoParamContext(sampleBuffer, &context, *param);
    if (!engine) return;
    engine->SetVideoParamCtx(&context);
    // The rebuild option carries the encoder kind and is sent only for a size change, not for a
    // QoS-only rebuild.
    if (sizeChanged) engine->SetOption(QZ_MEDIA_OPTION_QOS_REBUILD, nullptr, isUseHwEncoder_);
}

void TRVVideoCESManager::initVideoStreamSampleBuffer(const CMSampleBufferRef& sampleBuffer, IMediaLiveStream* engine) {
    QZLogInfo("视频采集编码开始...");
    if (!engine) return;
    SVideoParamContext context;
    engine->GetDefaultVideoParamCtx(&context);
    // The stream opens with the size that is sent: the first picture's (an external frame cropped to
    // the render mode's shape keeps its own scale), so that its log line and metadata agree.
    TRVVideoEncodeParam param = *videoEncParamCtx();
    param.width = encodeWidth_;
    param.height = encodeHeight_;
    TRVAVCoderUtil::SampleBufferToVideoParamContext(sampleBuffer, &context, param);
    engine->SetVideoParamCtx(&context);
    const uint32_t result = engine->InitVideoStream(&context);
    // A true result from notifyStreamInitResult ends here; otherwise the failure is logged and
    // raised as a video init error.
    if (TRVAVCoderUtil::notifyStreamInitResult(result, handlerMutex_, startHandler_, headWaitingHandler_)) return;
    QZLogError("视频推流：初始化出错");
    QZMediaCaptureUtils::checkLiveSteamError("视频推流初始化出错", QZPipelineErrorVideoInit);
}

// ---------------------------------------------------------------- encoder output

void TRVVideoCESManager::videoEncodeManagerFrame(const std::shared_ptr<TRVVideoFrame>& frame) {
    if (!frame) return;
    bool report = false;
    uint64_t encodeTime = 0;
    {
        std::lock_guard lock(encodeTimeMutex_);
        // Encode time is reported only for the frame handed in last; e.g. handed in at 5000 ms and
        // returned at 5012 ms gives 12, and a clock that went back gives 0 instead of wrapping.
        if (hasVideoFrame_ && frame->timestamp == videoFrameTimestamp_) {
            const uint64_t currentTime2 = nowMs();
            encodeTime = currentTime2 >= currentTime1_ ? currentTime2 - currentTime1_ : 0;
            report = true;
        }
    }
    if (report) {
        if (IMediaLiveStream* engine = mediaLiveStream_) engine->VideoEncodeTime(encodeTime);
    }
    // Every encoded frame goes to the send manager, whether or not its time was reported.
    TRVAVSendManager::shareInstance()->sendVideo(frame);
}

void TRVVideoCESManager::videoEncodeManagerError(const NSErrorPtr& error) {
    QZMediaCaptureUtils::checkLiveSteamError("视频流推流出错", QZPipelineErrorVideoPush);
}

void TRVVideoCESManager::externalDDLog(const std::string& line) { QZLogInfo("%s", line.c_str()); }

// ---------------------------------------------------------------- facade's changes

void TRVVideoCESManager::setVideoParameters(int32_t bitrate, int32_t fps) {
    {
        // Copy-and-replace under paramMutex_, so holders of the old pointer keep a stable object;
        // that lock is released before encoderMutex_ is taken, so the two are never held together
        // here.
        std::lock_guard lock(paramMutex_);
        auto param = std::make_shared<TRVVideoEncodeParam>(*videoEncParamCtx_);
        param->maxBitrate = bitrate;
        param->maxFramerate = fps;
        videoEncParamCtx_ = std::move(param);
    }
    std::lock_guard encoderLock(encoderMutex_);
    encoderManager_->setVideoRate(static_cast<uint32_t>(bitrate), static_cast<uint32_t>(fps));
}

void TRVVideoCESManager::resetVideoStreamingQuality(int64_t width, int64_t height, int64_t fps, int64_t bitrate) {
    {
        std::lock_guard lock(qosMutex_);
        // The request is always stored, but it triggers a rebuild only while resolution switching
        // is on, and then at the next encode pass.
        qosWidth_ = width;
        qosHeight_ = height;
        qosFps_ = fps;
        qosBitrate_ = bitrate;
    }
    if (isResSwitch_) isQosChange_ = true;
}

void TRVVideoCESManager::switchVideoStreamingQuality(int32_t quality) {
    // The configuration is shared with the facade, so the new level also shapes every later
    // rebuild from it; the running encoder is not touched here.
    videoConfiguration_->videoStreamingQuality = quality;
    setParams(paramsFromConfiguration());
}

void TRVVideoCESManager::resetResSwitch(bool isResSwitch) { isResSwitch_ = isResSwitch; }

void TRVVideoCESManager::pauseVideoLiveStream() {
    // Only the first pause copies; a repeated call returns at once.
    if (isPause_) return;
    CMSampleBufferRef last;
    std::shared_ptr<TRVVideoFrame> frame;
    {
        std::lock_guard lock(frameMutex_);
        isPause_ = true;
        frame = lastEncodeVideoFrame_;
        if (frame) last = frame->sampleBuffer;
    }
    if (!frame) return;
    // The camera's buffer goes back to its pool; the repeated picture needs its own pixels.
    CMSampleBufferRef copy = TRVYUVConverter::sampleBufferDeepCopyToNV12(last);
    if (!copy) return;
    std::lock_guard lock(frameMutex_);
    if (lastEncodeVideoFrame_ == frame) frame->sampleBuffer = std::move(copy);
}

void TRVVideoCESManager::resumeVideoLiveStream() {
    std::lock_guard lock(frameMutex_);
    isPause_ = false;
}

// ---------------------------------------------------------------- stop

bool TRVVideoCESManager::stopVideoLiveStream(std::function<void()> completion) {
    // exchange lets one stop win: it notifies on videoQueue_ once the group is empty, and the
    // strong self keeps the manager alive until clear has queued the rebuild.
    if (isLiving_.exchange(false)) {
        auto self = shared_from_this();
        dispatch_group_notify(videoGroup_, videoQueue_, [self, completion = std::move(completion)] {
            QZLogInfo("视频停止推流");
            // The completion waits for the loop to return and the encoder to be rebuilt: a start
            // made from it must not have the rebuild land inside its push.
            self->clear(std::move(completion));
        });
        return true;
    }
    QZLogError("视频直播尚未开始，或者视频直播已经结束，此次结束视频直播无效");
    // When not living, the state is still reset and the rebuild still queued, but the completion
    // runs at once, before that rebuild.
    clear();
    if (completion) completion();
    return false;
}

void TRVVideoCESManager::clear(std::function<void()> rebuilt) {
    isLiving_ = false;
    mediaLiveStream_ = nullptr;
    isFirstFrame_ = true;
    encodebufferQueue_->clearQueue();
    // Emptied before signalling, so a wake-up finds nothing and the loop, seeing isLiving_ false,
    // returns.
    encodebufferQueue_->singalCond();
    // The size goes back to the configured one, so the next push's first frame is compared against
    // it; the QoS size is zeroed and both QoS flags are cleared.
    auto param = paramsFromConfiguration();
    setParams(param);
    encodeWidth_ = param->width;
    encodeHeight_ = param->height;
    isQosChange_ = false;
    isResSwitch_ = false;
    {
        std::lock_guard lock(qosMutex_);
        qosWidth_ = 0;
        qosHeight_ = 0;
    }
    // The next push starts from the configuration: the encoder takes the current parameters and
    // is rebuilt once the loop has returned (the hardware session also recovers this way). Its
    // output stamps start afresh, as the capture stamps do.
    std::weak_ptr<TRVVideoCESManager> weakSelf = weak_from_this();
    // On the encode queue this runs after the loop task returns; rebuilt still runs if the manager
    // is gone by then.
    dispatch_async(encodeQueue_, [weakSelf, rebuilt = std::move(rebuilt)] {
        if (auto self = weakSelf.lock()) {
            std::lock_guard encoderLock(self->encoderMutex_);
            self->encoderManager_->resetOutputClock();
            self->encoderManager_->setVideoEncodeParam(self->videoEncParamCtx());
            self->encoderManager_->resetCompressionSession();
        }
        if (rebuilt) rebuilt();
    });
}
