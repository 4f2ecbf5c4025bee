#pragma once
// The single send loop of a push: the only code that streams media into the push engine.
// Encoded frames wait in two send queues; the loop hands them one at a time to the engine,
// interleaving audio and video by their capture stamps, drops video GOPs under backlog, paces
// video by the engine's network sleep time, attaches the SEI texts to every video frame and turns
// the engine's give-up result into notifications and finally a pipeline error.
//
// A frame leaves its queue only when the engine accepted it; a refused frame is offered again
// after a pause. Once the pipeline error has been raised the loop stops sending until stopped.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/NSNotificationCenter.h"
#include "TRVAVCoder/TRVAudioCoder/TRVAudioFrame.h"
#include "TRVAVCoder/TRVVideoCoder/TRVVideoFrame.h"
#include "TRVCoder/TRVBufferQueue.h"

class IMediaLiveStream;
class QZLiveStreamingParaCtxConfiguration;

// Posted (on the main queue, the send manager as object) for each of the first three give-ups.
inline constexpr const char* TRVLiveStreamingBadNotification = "QZLiveStreamingBad";

class TRVAVSendManager : public std::enable_shared_from_this<TRVAVSendManager> {
public:
    static constexpr int64_t kAudioQueueCapacity = 300;
    static constexpr int64_t kVideoQueueCapacity = 20;
    static constexpr int64_t kSendTimeQueueCapacity = 5;
    // Pause before a frame the engine refused is offered again.
    static constexpr int64_t kRefusedRetryPauseMs = 10;
    // How long a stop lets an engine call in flight finish before it cuts the connection.
    static constexpr int64_t kStopCutOffMs = 500;

    static std::shared_ptr<TRVAVSendManager> shareInstance();
    // Drops the singleton; the next shareInstance() builds a fresh manager.
    static void destoryInstance();

    ~TRVAVSendManager();
    TRVAVSendManager(const TRVAVSendManager&) = delete;
    TRVAVSendManager& operator=(const TRVAVSendManager&) = delete;

    // Starts the send loop for a push (ignored while one runs). The engine is not owned: it must
    // outlive the completion of stopAVLiveStream.
    void startAVLiveStream(IMediaLiveStream* mediaLiveStream, std::shared_ptr<QZLiveStreamingParaCtxConfiguration> param);
    // Queues an encoded frame (ignored unless a push is being sent).
    void sendVideo(const std::shared_ptr<TRVVideoFrame>& frame);
    void sendAudio(const std::shared_ptr<TRVAudioFrame>& frame);
    int64_t getVideoBufferQueueCount() const;  // capped at 20
    int64_t getAudioBufferQueueCount() const;  // capped at 300
    void clearVideoBufferQueue();
    // Stops the loop; the completion runs once no engine call is in flight (at once, with an
    // error log and false, when no push is being sent). A call still blocked in the network after
    // kStopCutOffMs is cut short through the engine.
    bool stopAVLiveStream(std::function<void()> completion);

    bool isLiving() const { return isLiving_.load(); }
    bool isError() const { return isError_.load(); }
    bool isBackGround() const { return isBackGround_.load(); }

    // Application activity (from the application-state notifications).
    void willEnterBackground();
    void willEnterForeground();

private:
    TRVAVSendManager();
    void observeApplicationState();

    void avSend();
    void sendInterleaved();
    bool videoAvcStreaming(const std::shared_ptr<TRVVideoFrame>& frame);
    bool audioAvcStreaming(const std::shared_ptr<TRVAudioFrame>& frame);
    void escalateGiveUp(bool video);
    void removeSendVideoBufferGOPFrames();
    uint64_t sendVideoAverage5Time() const;
    void pauseBeforeRetry();
    void clear();

    const std::shared_ptr<TRVBufferQueue<TRVAudioFrame>> audioBufferQueue_;
    const std::shared_ptr<TRVBufferQueue<TRVVideoFrame>> videoBufferQueue_;
    const std::shared_ptr<TRVBufferQueue<std::string>> videoSendTimeQueue_;
    const dispatch_queue_t sendQueue_;
    const dispatch_group_t avGroup_;
    const dispatch_queue_t avQueue_;

    std::atomic<IMediaLiveStream*> mediaLiveStream_{nullptr};
    std::mutex paramMutex_;
    std::shared_ptr<QZLiveStreamingParaCtxConfiguration> param_;
    std::atomic<int32_t> type_{2};
    std::atomic<bool> isLiving_{false};
    std::atomic<bool> isError_{false};
    std::atomic<bool> isBackGround_{false};
    std::atomic<bool> findITag_{false};
    std::atomic<bool> findKeyframe_{false};

    // Send loop only.
    int64_t sleepTime_ = 0;
    int64_t sendBeforeTime_ = 0;
    int64_t retryPauseMs_ = 0;  // pause the refusal of the last send asks for

    std::mutex errorMutex_;
    int64_t rtmpErrUrlInvalueCount_ = 0;  // results 21 of both media since the last stop

    // Wakes a retry pause when the push stops.
    std::mutex pauseMutex_;
    std::condition_variable pauseCond_;

    std::weak_ptr<NSNotificationCenter> notificationCenter_;
    NSNotificationObserverToken resignActiveObserver_;
    NSNotificationObserverToken becomeActiveObserver_;
};
