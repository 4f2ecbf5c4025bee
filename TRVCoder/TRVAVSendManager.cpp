/*
 * Sends encoded audio and video frames to the push engine from one loop on sendQueue_. Capture
 * code fills two bounded queues through sendVideo() and sendAudio(); avSend() takes frames from
 * them by output type and foreground state. sendInterleaved() orders audio and video by stamp and
 * drops video GOPs when the queues fall behind. Every engine call is counted in avGroup_, so
 * stopAVLiveStream() clears state only once no call is in flight. Repeated give-up results are
 * raised first as notifications, then as one pipeline error that ends the loop.
 */
#include "TRVCoder/TRVAVSendManager.h"
#include "Platform/Dispatch/DispatchSingleton.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "LiveStreaming/src/nMediaLiveStreaming.h"
#include "Platform/QuartzCore/CACurrentMediaTime.h"
#include "Platform/UIKit/UIApplication.h"
#include "QZCommon/QZMediaCaptureUtils.h"
#include "TRVBasicModuleFramework/TRVLogger.h"
#include "TRVCoder/TRVLiveStreamingParaReader.h"
#include "TRVCoder/TRVMonitorDataTransfer.h"
#include "TRVCoder/TRVSEIManager.h"

namespace {

// Interleaving thresholds: beyond them the loop works off the backlog.
constexpr int64_t kAudioBacklog = 179;   // audio frames waiting, at most, for the normal case
constexpr int64_t kVideoBacklog = 14;    // video frames waiting, fewer than, for the normal case
// In the backlog case, audio more than this many ms ahead of the waiting video makes the loop drop
// video rather than send it.
constexpr int64_t kAudioLeadDropMs = 250;
// Thresholds on the average recorded video send duration: the first only logs, the second also
// drops video GOP frames.
constexpr uint64_t kSlowSendLogMs = 200;
constexpr uint64_t kSlowSendDropMs = 600;
// The first three give-up results each post a bad-stream notification; the fourth raises the
// pipeline error.
constexpr int64_t kGiveUpNotifications = 3;

// CACurrentMediaTime() is in seconds; any fraction of a millisecond is truncated.
int64_t nowMs() { return static_cast<int64_t>(CACurrentMediaTime() * 1000.0); }

// Leaves the group when the send step returns, whichever way.
class GroupScope {
public:
    // Enters at construction; leave() may be called early, after which the destructor does
    // nothing, so each scope leaves exactly once.
    explicit GroupScope(const dispatch_group_t& group) : group_(group) { dispatch_group_enter(group_); }
    ~GroupScope() { leave(); }
    void leave() {
        if (entered_) dispatch_group_leave(group_);
        entered_ = false;
    }
    GroupScope(const GroupScope&) = delete;
    GroupScope& operator=(const GroupScope&) = delete;

private:
    // Holds a reference: the group object must outlive the scope, as the manager's member does.
    const dispatch_group_t& group_;
    bool entered_ = true;
};

}  // namespace

std::shared_ptr<TRVAVSendManager> TRVAVSendManager::shareInstance() {
    // Observers are added after construction because weak_from_this() is empty until a shared_ptr
    // owns the object.
    return DispatchSingleton<TRVAVSendManager>::shared([] { auto m = std::shared_ptr<TRVAVSendManager>(new TRVAVSendManager());
        m->observeApplicationState();
        return m; });
}

void TRVAVSendManager::destoryInstance() {
    DispatchSingleton<TRVAVSendManager>::reset();
}

TRVAVSendManager::TRVAVSendManager()
    : audioBufferQueue_(TRVBufferQueue<TRVAudioFrame>::initWithMaxCapacity(kAudioQueueCapacity)),
      videoBufferQueue_(TRVBufferQueue<TRVVideoFrame>::initWithMaxCapacity(kVideoQueueCapacity)),
      videoSendTimeQueue_(TRVBufferQueue<std::string>::initWithMaxCapacity(kSendTimeQueueCapacity)),
      sendQueue_(dispatch_queue_create("com.zembrix.avSendQueue")),
      avGroup_(dispatch_group_create()),
      avQueue_(dispatch_queue_create("com.zembrix.avQueue")) {
    audioBufferQueue_->setIsSendAudio(true);
    videoBufferQueue_->setIsSendVideo(true);
    videoSendTimeQueue_->setIsVideoSendTime(true);
}

TRVAVSendManager::~TRVAVSendManager() {
    // The last reference may go late in the process, when the centre itself is gone.
    if (auto center = notificationCenter_.lock()) {
        center->removeObserver(resignActiveObserver_);
        center->removeObserver(becomeActiveObserver_);
    }
}

void TRVAVSendManager::observeApplicationState() {
    auto center = NSNotificationCenter::defaultCenter();
    notificationCenter_ = center;
    // The observers capture a weak pointer, so they neither keep the manager alive nor call into
    // it after it is gone.
    std::weak_ptr<TRVAVSendManager> weakSelf = weak_from_this();
    resignActiveObserver_ = center->addObserver(UIApplicationWillResignActiveNotification, [weakSelf](const NSNotification&) {
        if (auto self = weakSelf.lock()) self->willEnterBackground();
    });
    becomeActiveObserver_ = center->addObserver(UIApplicationDidBecomeActiveNotification, [weakSelf](const NSNotification&) {
        if (auto self = weakSelf.lock()) self->willEnterForeground();
    });
}

void TRVAVSendManager::startAVLiveStream(IMediaLiveStream* mediaLiveStream,
                                         std::shared_ptr<QZLiveStreamingParaCtxConfiguration> param) {
    // A second start while living is ignored; stopAVLiveStream() must run first.
    if (isLiving_) return;
    // A producer that raced the last stop may have queued a frame of the last push: its stamp
    // belongs to the old clock and must not be sent in this one.
    audioBufferQueue_->clearQueue();
    videoBufferQueue_->clearQueue();
    videoSendTimeQueue_->clearQueue();
    {
        std::lock_guard lock(paramMutex_);
        // Written under paramMutex_ because the send loop reads param_ for each video frame.
        param_ = param;
    }
    // With no configuration the type is 2, which the loop treats as audio plus video.
    type_ = param ? TRVLiveStreamingParaReader::outStreamType(*param) : 2;
    mediaLiveStream_ = mediaLiveStream;
    isLiving_ = true;
    std::weak_ptr<TRVAVSendManager> weakSelf = weak_from_this();
    // The loop runs on sendQueue_ and keeps the manager alive for its whole run through the locked
    // pointer.
    dispatch_async(sendQueue_, [weakSelf] {
        if (auto self = weakSelf.lock()) self->avSend();
    });
}

void TRVAVSendManager::sendVideo(const std::shared_ptr<TRVVideoFrame>& frame) {
    if (!frame || !isLiving_) return;
    if (!findITag_ || findKeyframe_) {
        videoBufferQueue_->enqueue(frame);
    } else if (frame->isKeyFrame) {
        // The first key frame after a drop that emptied the queue opens the gate again.
        findKeyframe_ = true;
        videoBufferQueue_->enqueue(frame);
    }
}

void TRVAVSendManager::sendAudio(const std::shared_ptr<TRVAudioFrame>& frame) {
    if (frame && isLiving_) audioBufferQueue_->enqueue(frame);
}

int64_t TRVAVSendManager::getVideoBufferQueueCount() const {
    // Reported at most at the queue's capacity.
    return std::min(videoBufferQueue_->queueCount(), kVideoQueueCapacity);
}

int64_t TRVAVSendManager::getAudioBufferQueueCount() const {
    return std::min(audioBufferQueue_->queueCount(), kAudioQueueCapacity);
}

void TRVAVSendManager::clearVideoBufferQueue() { videoBufferQueue_->clearQueue(); }

bool TRVAVSendManager::stopAVLiveStream(std::function<void()> completion) {
    // exchange() lets only one of several concurrent stops do the stop work; the others take the
    // not-living branch.
    if (isLiving_.exchange(false)) {
        {
            // Taking and dropping the mutex before notifying means a retry pause that has just
            // checked its predicate is already waiting and receives the wake-up.
            std::lock_guard lock(pauseMutex_);
        }
        pauseCond_.notify_all();
        // A write that still blocks after a grace time (a dead link) is cut short. Both blocks run
        // on avQueue_, so the engine, which outlives the completion, is alive whenever the cut runs.
        auto released = std::make_shared<std::atomic<bool>>(false);
        IMediaLiveStream* engine = mediaLiveStream_;
        dispatch_after(dispatch_time(DISPATCH_TIME_NOW, kStopCutOffMs * static_cast<int64_t>(NSEC_PER_MSEC)), avQueue_,
                       [released, engine] {
                           // released is set when the completion runs, so a cut that fires after
                           // it does nothing.
                           if (released->load() || !engine) return;
                           QZLogInfo("停止推流时网络写入仍阻塞，中断连接");
                           engine->InterruptOutMedia();
                       });
        // Runs once no engine call is in flight: a send that registers after this sees isLiving off.
        auto self = shared_from_this();
        dispatch_group_notify(avGroup_, avQueue_, [self, released, completion = std::move(completion)] {
            released->store(true);
            QZLogInfo("直播停止推流");
            // Only here, with no engine call in flight, are the queues cleared and the engine
            // pointer dropped.
            self->clear();
            if (completion) completion();
        });
        return true;
    }
    // Not living: state is cleared and the completion called at once, and the call answers false.
    QZLogError("直播尚未开始，或者直播已经结束，此次结束直播无效");
    clear();
    if (completion) completion();
    return false;
}

void TRVAVSendManager::willEnterBackground() {
    isBackGround_ = true;
    // A loop waiting for video ends its pass and goes on with audio only.
    videoBufferQueue_->singalCond();
}

void TRVAVSendManager::willEnterForeground() { isBackGround_ = false; }

void TRVAVSendManager::avSend() {
    // Pacing starts afresh for each run of the loop.
    sleepTime_ = 0;
    sendBeforeTime_ = 0;
    // After the pipeline error the loop ends: nothing can be sent until the push is stopped.
    while (isLiving_ && !isError_) {
        // Reset each pass; a send function sets it on a refusal or a pacing wait, and the pause
        // follows the pass.
        retryPauseMs_ = 0;
        const int32_t type = type_;
        // Type 1 sends video only; type 0, or any type while in the background, sends audio only;
        // other types interleave both.
        if (type == 1) {
            if (auto video = videoBufferQueue_->dequeue()) videoAvcStreaming(video);
        } else if (type == 0 || isBackGround_) {
            if (auto audio = audioBufferQueue_->dequeue()) audioAvcStreaming(audio);
        } else {
            sendInterleaved();
        }
        if (retryPauseMs_ > 0) pauseBeforeRetry();
    }
}

void TRVAVSendManager::sendInterleaved() {
    // Counts are taken before the dequeues, so they include the two frames about to be handled.
    const int64_t audioCount = audioBufferQueue_->queueCount();
    const int64_t videoCount = videoBufferQueue_->queueCount();
    auto audio = audioBufferQueue_->dequeue();
    if (!audio) return;
    auto video = videoBufferQueue_->dequeue();
    if (!video) return;
    // Signed difference of the two stamps; e.g. audio 1000 and video 1040 give -40.
    const int64_t audioLead = static_cast<int64_t>(audio->timestamp) - static_cast<int64_t>(video->timestamp);
    auto monitor = TRVMonitorDataTransfer::shareInstance();

    // Normal case: at most 179 audio and fewer than 14 video frames waiting. The older frame goes,
    // audio on a tie, so -40 sends the audio frame.
    if (audioCount <= kAudioBacklog && videoCount < kVideoBacklog) {
        if (audioLead <= 0) {
            if (!audioAvcStreaming(audio)) monitor->audioSendFailedCountCollect();
            return;
        }
        if (!videoAvcStreaming(video)) {
            monitor->videoSendFailedCountCollect();
            return;
        }
        // Judged only after a video send the engine accepted.
        const uint64_t average = sendVideoAverage5Time();
        if (average >= kSlowSendLogMs)
            QZLogInfo("当前视频帧发送成功，但前5帧视频平均发送时间超过200ms:%lld", static_cast<long long>(average));
        if (average >= kSlowSendDropMs) {
            QZLogInfo("sendVideo发送时间太久:%lld，导致音频发送队列迅速堆积:%ld", static_cast<long long>(average),
                      static_cast<long>(audioBufferQueue_->queueCount()));
            removeSendVideoBufferGOPFrames();
        }
        return;
    }
    // Backlog case, e.g. audio 1300 against video 1000 gives 300, above 250: the video is dropped,
    // not sent.
    if (audioLead > kAudioLeadDropMs) {
        QZLogInfo("视频开启丢帧: audioQC : %ld , videoQC :%ld", static_cast<long>(audioCount), static_cast<long>(videoCount));
        removeSendVideoBufferGOPFrames();
        return;
    }
    // Working off the backlog still goes in stamp order: audio sent ahead of the video waiting
    // here would make the server's clock jump forward and every one of these frames be stamped late.
    if (audioLead > 0) {
        if (!videoAvcStreaming(video)) monitor->videoSendFailedCountCollect();
        return;
    }
    if (!audioAvcStreaming(audio)) monitor->audioSendFailedCountCollect();
}

bool TRVAVSendManager::videoAvcStreaming(const std::shared_ptr<TRVVideoFrame>& frame) {
    // In flight from here, so a stop's group notify waits until this call's engine work is done.
    GroupScope inFlight(avGroup_);
    if (isError_ || !isLiving_) return false;
    IMediaLiveStream* engine = mediaLiveStream_;
    if (!engine || !frame) {
        retryPauseMs_ = kRefusedRetryPauseMs;
        return false;
    }
    const int64_t now = nowMs();
    // E.g. sleep time 40 ms and the last send 15 ms ago: the pause is 25 ms and the next try skips
    // pacing.
    if (sendBeforeTime_ > 0 && now - sendBeforeTime_ < sleepTime_) {
        // Paced: the frame waits out the rest of the network sleep time and then goes unpaced.
        retryPauseMs_ = sleepTime_ - (now - sendBeforeTime_);
        sendBeforeTime_ = 0;
        return false;
    }
    // 48 bytes hold the prefix plus any 64-bit unsigned number.
    char timestampText[48];
    snprintf(timestampText, sizeof timestampText, "timestamp=%llu", static_cast<unsigned long long>(frame->timestamp));
    const std::string customText = TRVSEIManager::shareInstance()->sendContent(static_cast<int64_t>(frame->timestamp));
    bool syncTimestamp = false;
    {
        std::lock_guard lock(paramMutex_);
        if (param_) syncTimestamp = TRVLiveStreamingParaReader::syncTimestamp(*param_);
    }

    const int64_t t0 = nowMs();
    const uint32_t result = engine->VideoAvcStreaming(frame->data.data(), static_cast<int>(frame->data.size()),
                                                      static_cast<int64_t>(frame->timestamp),
                                                      static_cast<int64_t>(frame->cts), syncTimestamp, timestampText,
                                                      customText.c_str());
    const int64_t t1 = nowMs();
    // The duration of this engine call, kept as text, feeds sendVideoAverage5Time().
    videoSendTimeQueue_->enqueue(std::make_shared<std::string>(std::to_string(t1 - t0)));
    // Pacing for the next video frame comes from the engine after each call.
    sleepTime_ = engine->GetNetworkSleepTime();
    sendBeforeTime_ = nowMs();
    const bool accepted = result == QZ_OK;
    // An accepted frame is removed from its queue; a refusal makes the loop pause before its next
    // pass.
    if (accepted)
        videoBufferQueue_->remove(frame);
    else
        retryPauseMs_ = kRefusedRetryPauseMs;
    TRVMonitorDataTransfer::shareInstance()->videoSend();
    // The group is left before the give-up handling, so a stop is not held back by it.
    inFlight.leave();
    if (result == QZ_ERR_SENDER_GAVE_UP) escalateGiveUp(true);
    return accepted;
}

bool TRVAVSendManager::audioAvcStreaming(const std::shared_ptr<TRVAudioFrame>& frame) {
    GroupScope inFlight(avGroup_);
    if (isError_ || !frame || !isLiving_) return false;
    IMediaLiveStream* engine = mediaLiveStream_;
    if (!engine) {
        retryPauseMs_ = kRefusedRetryPauseMs;
        return false;
    }
    const uint32_t result = engine->AudioAvcStreaming(frame->data.data(), static_cast<int>(frame->data.size()),
                                                      static_cast<int64_t>(frame->timestamp));
    const bool accepted = result == QZ_OK;
    if (accepted)
        audioBufferQueue_->remove(frame);
    else
        retryPauseMs_ = kRefusedRetryPauseMs;
    TRVMonitorDataTransfer::shareInstance()->audioSend();
    inFlight.leave();
    if (result == QZ_ERR_SENDER_GAVE_UP) escalateGiveUp(false);
    return accepted;
}

void TRVAVSendManager::escalateGiveUp(bool video) {
    int64_t earlier = 0;
    {
        std::lock_guard lock(errorMutex_);
        // Counted under errorMutex_, which clear() also takes to reset it; earlier is the count
        // before this result.
        earlier = rtmpErrUrlInvalueCount_++;
    }
    if (earlier < kGiveUpNotifications) {
        auto self = shared_from_this();
        // Posted on the main queue with the manager as the notification's object.
        dispatch_async(dispatch_get_main_queue(), [self] {
            NSNotificationCenter::defaultCenter()->post(TRVLiveStreamingBadNotification, NSNotificationObject(self));
        });
        return;
    }
    // exchange() raises the pipeline error once per push; the loop then ends.
    if (isError_.exchange(true)) return;
    if (video) {
        QZLogError("视频流推流出错");
        QZMediaCaptureUtils::checkLiveSteamError("视频流推流出错", QZPipelineErrorVideoPush);
    } else {
        QZLogError("音频推流: 推流出错");
        QZMediaCaptureUtils::checkLiveSteamError("音频流推流出错", QZPipelineErrorAudioPush);
    }
}

void TRVAVSendManager::removeSendVideoBufferGOPFrames() {
    // Each case logs once its drop is done.
    const int64_t index = videoBufferQueue_->IFrameisExistVideoBufferQueueIndex();
    // The int64 maximum means no key frame is queued: everything goes and only the next key frame
    // lets video in again.
    if (index == std::numeric_limits<int64_t>::max()) {
        findITag_ = true;
        findKeyframe_ = false;
        videoBufferQueue_->clearQueue();
        QZLogInfo("I帧不存在当前视频发送队列");
        return;
    }
    if (index > 0) {
        // The GOP in progress goes; the queue now starts with a key frame.
        findITag_ = false;
        videoBufferQueue_->removeBeforIofGOPFrames();
        QZLogInfo("I帧存在当前视频发送队列:%ld ", static_cast<long>(index));
        return;
    }
    // Index 0: the key frame heads the queue, yet the whole queue is cleared and the key-frame
    // gate set as when none is queued.
    findITag_ = true;
    findKeyframe_ = false;
    videoBufferQueue_->clearQueue();
    QZLogInfo("I帧存在当前视频发送队列:%ld ", static_cast<long>(index));
    QZLogInfo("I帧存在当前视频发送队列,且是第一帧");
}

uint64_t TRVAVSendManager::sendVideoAverage5Time() const {
    const int64_t count = videoSendTimeQueue_->queueCount();
    if (count <= 0) return 0;
    int64_t sum = 0;
    int64_t values = 0;
    // Averages every stored duration, however many the queue holds, with integer division; e.g.
    // 100, 200 and 350 give 216.
    for (int64_t i = 0; i < count; ++i) {
        if (auto text = videoSendTimeQueue_->peekAtIndex(i)) {
            sum += std::strtoll(text->c_str(), nullptr, 10);
            ++values;
        }
    }
    return values ? static_cast<uint64_t>(sum / values) : 0;
}

void TRVAVSendManager::pauseBeforeRetry() {
    std::unique_lock lock(pauseMutex_);
    // Waits up to retryPauseMs_, waking early when the push stops or fails.
    pauseCond_.wait_for(lock, std::chrono::milliseconds(retryPauseMs_), [this] { return !isLiving_ || isError_; });
}

void TRVAVSendManager::clear() {
    // Queues are cleared and their conditions signalled so that a waiting dequeue returns.
    mediaLiveStream_ = nullptr;
    audioBufferQueue_->clearQueue();
    audioBufferQueue_->singalCond();
    videoBufferQueue_->clearQueue();
    videoBufferQueue_->singalCond();
    videoSendTimeQueue_->clearQueue();
    videoSendTimeQueue_->singalCond();
    {
        std::lock_guard lock(errorMutex_);
        // The give-up count starts again, so the next push gets its three notifications.
        rtmpErrUrlInvalueCount_ = 0;
    }
    isError_ = false;
    findITag_ = false;
    findKeyframe_ = false;
}
