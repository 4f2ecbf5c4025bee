/*
 * Runs the audio pipeline of a push. PCM blocks arrive on the capture queue, where the frame clock
 * cuts and stamps them into frames for the encode buffer. The encode loop runs on its own queue:
 * it opens the engine's audio stream with the first frame and feeds the encoder. The encoder's
 * output callback reports the encode time of the frame it matches and forwards each frame to the
 * send manager. startAudioLiveStream must come before input. Stop clears the recording flag first,
 * then waits on the group so its completion follows any encode pass in flight.
 */
#include "TRVCoder/TRVAudioCESManager.h"

#include <algorithm>

#include "LiveStreaming/src/nMediaLiveStreaming.h"
#include "Platform/QuartzCore/CACurrentMediaTime.h"
#include "QZCommon/QZMediaCaptureUtils.h"
#include "TRVBasicModuleFramework/TRVLogger.h"
#include "TRVCoder/TRVAVBaseTimer.h"
#include "TRVCoder/TRVAVCoderUtil.h"
#include "TRVCoder/TRVAVSendManager.h"
#include "TRVCoder/TRVMonitorDataTransfer.h"

namespace {

uint64_t nowMs() { return static_cast<uint64_t>(CACurrentMediaTime() * 1000.0); }

// A configured size of zero or less gives 0, which makes the frame clock stamp each block whole
// instead of cutting it into frames.
size_t frameBytesOf(const TRVAudioEncodeParam& param) {
    return param.frameSize > 0 ? static_cast<size_t>(param.frameSize) : 0;
}

// Bytes per second of 16-bit PCM: 44100 Hz stereo gives 44100 * 2 * 2 = 176400. A zero rate or
// channel count counts as 1, so the figure is never zero.
int64_t bytesPerSecondOf(const TRVAudioEncodeParam& param) {
    return std::max<int64_t>(param.samplerate, 1) * std::max<int64_t>(param.numOfChannels, 1) * 2;
}

}  // namespace

std::shared_ptr<TRVAudioCESManager> TRVAudioCESManager::initWithAudioEncode(bool isUseHwEncode,
                                                                            const QZAudioParaCtxConfiguration& audioEncParaCtx,
                                                                            const TRVAudioEncoderFactory& factory) {
    auto param = TRVAVCoderUtil::audioParaCtxConfiguration(audioEncParaCtx, isUseHwEncode);
    // Built with new because the constructor is private; the shared pointer must exist before the
    // encode manager is made, since the manager itself is passed to it.
    std::shared_ptr<TRVAudioCESManager> manager(new TRVAudioCESManager(isUseHwEncode, param));
    manager->encodeManager_ = TRVAudioEncodeManager::initWithAudioParaCtx(param, manager, factory);
    if (!manager->encodeManager_) {
        QZLogError("TRVAudioCESManager: no audio encoder for the configuration");
        return nullptr;
    }
    manager->encodeManager_->setDelegate(manager);
    return manager;
}

TRVAudioCESManager::TRVAudioCESManager(bool isUseHwEncode, std::shared_ptr<TRVAudioEncodeParam> param)
    : isUseHwEncode_(isUseHwEncode),
      audioEncParamCtx_(std::move(param)),
      encodebufferQueue_(TRVBufferQueue<TRVAudioFrame>::initWithMaxCapacity(kEncodeQueueCapacity)),
      captureQueue_(dispatch_queue_create("com.zembrix.audioCaptureQueue")),
      encodeQueue_(dispatch_queue_create("com.zembrix.audioEncodeQueue")),
      audioGroup_(dispatch_group_create()),
      audioQueue_(dispatch_queue_create("com.zembrix.audioQueue")),
      frameClock_(frameBytesOf(*audioEncParamCtx_), bytesPerSecondOf(*audioEncParamCtx_)) {}

TRVAudioCESManager::~TRVAudioCESManager() = default;

void TRVAudioCESManager::setStartHandler(std::function<void()> handler) {
    std::lock_guard lock(handlerMutex_);
    startHandler_ = std::move(handler);
}

void TRVAudioCESManager::setHeadWaitingHandler(std::function<void()> handler) {
    std::lock_guard lock(handlerMutex_);
    headWaitingHandler_ = std::move(handler);
}

void TRVAudioCESManager::startAudioLiveStream(IMediaLiveStream* mediaLiveStream) {
    if (isRecording_) {
        QZLogInfo("音频正在推流中");
        return;
    }
    // In step with the capture hop: a block a hop queued after the last stop carries a stamp of
    // the old clock and must not open this push.
    dispatch_sync(captureQueue_, [this, mediaLiveStream] {
        encodebufferQueue_->clearQueue();
        frameClock_.reset();
        mediaLiveStream_ = mediaLiveStream;
        isFirstAudioFrame_ = true;
        isRecording_ = true;
    });
    // The loop holds a strong reference from here until it returns, which happens only after
    // recording goes false.
    std::weak_ptr<TRVAudioCESManager> weakSelf = weak_from_this();
    dispatch_async(encodeQueue_, [weakSelf] {
        if (auto self = weakSelf.lock()) self->audioEncode();
    });
}

void TRVAudioCESManager::inputRecordData(const uint8_t* data, uint32_t dataLen) {
    if (!isRecording_ || !data || dataLen == 0) return;
    // The data pointer is read only inside this synchronous block, so the copies into frames are
    // done before the caller gets its buffer back.
    dispatch_sync(captureQueue_, [this, data, dataLen] {
        // Checked again on the capture queue, since a stop may have come between the first check
        // and this block.
        if (!isRecording_) return;
        // The arrival time goes through the shared base timer, so audio stamps sit on the same
        // clock as the rest of the capture.
        const int64_t arrival = TRVAVBaseTimer::shareInstance()->audioCapture(static_cast<int64_t>(nowMs()));
        // The counters are read before the push so that the logs below fire only when this very
        // block re-anchored the stamps or started a catch-up.
        const int64_t reanchors = frameClock_.reanchors();
        const int64_t catchUps = frameClock_.catchUps();
        frameClock_.push(data, dataLen, arrival, [this](const uint8_t* pcm, size_t length, uint64_t timestamp) {
            auto frame = std::make_shared<TRVAudioFrame>();
            frame->data.assign(pcm, pcm + length);
            frame->timestamp = timestamp;
            encodebufferQueue_->enqueue(std::move(frame));
        });
        if (frameClock_.reanchors() != reanchors)
            QZLogInfo("audio stamps re-anchored %lld ms later: the capture lost samples (%lld re-anchors in this push)",
                      static_cast<long long>(frameClock_.lastReanchorMs()), static_cast<long long>(frameClock_.reanchors()));
        if (frameClock_.catchUps() != catchUps)
            QZLogInfo("audio stamps catching up %lld ms with the capture clock, 1 ms a frame: they ran ahead of it "
                      "(%lld catch-ups in this push)",
                      static_cast<long long>(frameClock_.lastCatchUpMs()), static_cast<long long>(frameClock_.catchUps()));
        TRVMonitorDataTransfer::shareInstance()->audioCapture();
    });
}

void TRVAudioCESManager::audioEncode() {
    while (isRecording_) {
        auto frame = encodebufferQueue_->dequeue();
        // A null dequeue just goes back to the check of the recording flag.
        if (!frame) continue;
        // Entering the group before the second check is what makes a stop's group notify wait for
        // this pass.
        dispatch_group_enter(audioGroup_);
        // A stop turns recording off before it waits for the group: a pass that entered after
        // that leaves the engine alone.
        if (isRecording_) {
            IMediaLiveStream* engine = mediaLiveStream_;
            if (isFirstAudioFrame_.exchange(false)) initAudioStream(engine);
            {
                // Stamp and start time are saved before encoding so that the output callback can
                // match its frame against them.
                std::lock_guard lock(encodeTimeMutex_);
                currentTime1_ = nowMs();
                audioFrameTimestamp_ = frame->timestamp;
                hasAudioFrame_ = true;
            }
            encodeManager_->encodeAudioBuffer(frame->data, frame->timestamp);
            TRVMonitorDataTransfer::shareInstance()->audioEncode();
        }
        dispatch_group_leave(audioGroup_);
    }
}

void TRVAudioCESManager::initAudioStream(IMediaLiveStream* engine) {
    QZLogInfo("音频采集编码开始......");
    // With no engine, neither handler runs and no error is raised.
    if (!engine) return;
    SAudioParamContext context;
    engine->GetDefaultAudioParamCtx(&context);
    TRVAVCoderUtil::audioEncodeParamToAudioParamCtx(&context, *audioEncParamCtx_);
    const uint32_t result = engine->InitAudioStream(&context);
    // When the helper handled the result through one of the handlers, nothing more happens; any
    // other result raises the audio init pipeline error.
    if (TRVAVCoderUtil::notifyStreamInitResult(result, handlerMutex_, startHandler_, headWaitingHandler_)) return;
    QZLogError("音频推流: 初始化出错");
    QZMediaCaptureUtils::checkLiveSteamError("音频流推流初始化出错", QZPipelineErrorAudioInit);
}

void TRVAudioCESManager::audioEncodeManagerFrame(const std::shared_ptr<TRVAudioFrame>& frame) {
    if (!frame) return;
    bool report = false;
    uint64_t encodeTime = 0;
    {
        std::lock_guard lock(encodeTimeMutex_);
        // Only an output whose stamp equals that of the block handed over last is timed. An output
        // that does not match is still forwarded, without a report.
        if (hasAudioFrame_ && frame->timestamp == audioFrameTimestamp_) {
            const uint64_t currentTime2 = nowMs();
            // A clock reading earlier than the start gives 0 rather than an unsigned wrap.
            encodeTime = currentTime2 >= currentTime1_ ? currentTime2 - currentTime1_ : 0;
            report = true;
        }
    }
    if (report) {
        if (IMediaLiveStream* engine = mediaLiveStream_) engine->AudioEncodeTime(encodeTime);
    }
    TRVAVSendManager::shareInstance()->sendAudio(frame);
}

void TRVAudioCESManager::audioEncodeManagerError(const NSErrorPtr& error) {
    QZMediaCaptureUtils::checkLiveSteamError("音频流推流出错", QZPipelineErrorAudioPush);
}

void TRVAudioCESManager::externalDDLog(const std::string& line) { QZLogInfo("%s", line.c_str()); }

bool TRVAudioCESManager::stopAudioLiveStream(std::function<void()> completion) {
    // The exchange lets only one stop schedule the notify; a second stop finds the flag false and
    // takes the immediate path.
    if (isRecording_.exchange(false)) {
        auto self = shared_from_this();
        // Capturing self keeps the manager alive until the completion has run.
        dispatch_group_notify(audioGroup_, audioQueue_, [self, completion = std::move(completion)] {
            self->logStampFigures();
            self->clear();
            QZLogInfo("音频停止推流");
            if (completion) completion();
        });
        return true;
    }
    // Even this path clears the state and runs the completion, so a caller always gets its
    // callback.
    QZLogError("音频直播尚未开始，或者已经结束，此次结束直播无效");
    clear();
    if (completion) completion();
    return false;
}

void TRVAudioCESManager::logStampFigures() {
    // The clock belongs to the capture queue.
    dispatch_sync(captureQueue_, [this] {
        QZLogInfo("audio stamps of the push: %lld re-anchors, behind the capture clock by %lld to %lld ms",
                  static_cast<long long>(frameClock_.reanchors()), static_cast<long long>(frameClock_.lagLowMs()),
                  static_cast<long long>(frameClock_.lagHighMs()));
    });
}

void TRVAudioCESManager::clear() {
    isRecording_ = false;
    // Setting this back to true makes the next push initialise the engine's audio stream again.
    isFirstAudioFrame_ = true;
    mediaLiveStream_ = nullptr;
    encodebufferQueue_->clearQueue();
    encodebufferQueue_->singalCond();
}
