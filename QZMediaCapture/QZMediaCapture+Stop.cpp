// Going live, pipeline errors, the stop and the release of a push.

#include "QZMediaCapture/QZMediaCaptureImpl.h"
#include "QZMediaCapture/QZLivePushClaim.h"

#include "Platform/Foundation/NSNotificationCenter.h"
#include "QZCommon/QZMediaCaptureUtils.h"
#include "QZUpdateStaticts/QZUpdateStatistics.h"
#include "TRVBasicModuleFramework/TRVLogger.h"
#include "TRVBasicModuleFramework/TRVNetworkDiagnoser.h"
#include "TRVCoder/TRVAVBaseTimer.h"
#include "TRVCoder/TRVAVSendManager.h"
#include "TRVCoder/TRVAudioCESManager.h"
#include "TRVCoder/TRVMonitorDataTransfer.h"
#include "TRVCoder/TRVSEIManager.h"
#include "TRVCoder/TRVVideoCESManager.h"

namespace {

// Upper bound on how long stopLiveStream waits for the go-live permit. The value is 2 *
// NSEC_PER_SEC, which dispatch_time counts from now, so a stop gives up after two seconds.
constexpr uint64_t kStopSemaphoreWaitNs = 2 * NSEC_PER_SEC;

} // namespace

// ------------------------------------------------------------------ A. going live

void QZMediaCaptureImpl::pushStreamStarted() {
    {
        // The session checks and the three flag stores happen under one lock.
        // ReleaseMediaLiveStream sets releaseStarted under the same mutex, so a release cannot
        // begin between the check and the stores.
        std::lock_guard lock(stateMutex_);
        // Once per push, and never for a push whose release has begun.
        if (!session_ || session_->releaseStarted || isLiving_.load()) return;
        // The value 2 marks the push as live for finishRelease, which sends the final statistics
        // only while it still reads 2. Each head-waiting callback adds 1, and finishRelease resets
        // the value to 0.
        rtmpHeadWaiting_.store(2);
        isLiving_.store(true);
        isToLive_.store(false);
    }
    {
        // The timer is created only if none exists, so a second go-live on the same object reuses
        // it.
        std::lock_guard lock(statisticsMutex_);
        if (!statisticTimer_) {
            std::weak_ptr<QZMediaCaptureImpl> weakSelf = weak_from_this();
            // Ticks every 1.0 on StatisticsQueue_. The weak capture keeps the timer from holding
            // the capture object, so a tick after the object has gone does nothing.
            statisticTimer_ = CreateDispatchStatisticTimer(1.0, StatisticsQueue_, [weakSelf] {
                if (const auto self = weakSelf.lock()) self->setStatistics();
            });
        }
    }
    TRVMonitorDataTransfer::shareInstance()->monitorDataInit();
    // stopliveStreamSemaphore_ starts at 0, so this one permit is what stopLiveStream waits for.
    // stopLiveStreamSync probes it without waiting to tell a live push from one still starting.
    dispatch_semaphore_signal(stopliveStreamSemaphore_);
    QZLogInfo("pushStreamStarted");
    // Posted on the main queue only after the live flags and the statistics timer are in place.
    dispatch_async(dispatch_get_main_queue(),
                   [] { NSNotificationCenter::defaultCenter()->post(QZ_LiveStreaming_Started); });
}

// ------------------------------------------------------------------ B. pipeline errors

void QZMediaCaptureImpl::installErrorBlock(const PushSessionPtr& session) {
    // Holds the capture object strongly (the push does anyway) and this push's state; errors of
    // an earlier push can no longer reach a later one.
    auto self = shared_from_this();
    // The block is installed through a static setter, so it outlives any one push. It keeps only a
    // weak session reference, and errors that arrive after the session is freed are dropped.
    std::weak_ptr<PushSession> weakSession = session;
    // The callback does no work on the reporting thread; it hands the error, with a strong session
    // reference, to errorQueue_.
    QZMediaCaptureUtils::setErrorBlock([self, weakSession](const NSErrorPtr& error) {
        const auto pushSession = weakSession.lock();
        if (!pushSession || !error) return;
        dispatch_async(self->errorQueue_, [self, pushSession, error] { self->handlePipelineError(pushSession, error); });
    });
}

// Classifies the error, stops the managers unless a stop or release already owns them, and then
// defers the verdict until stopGroup_ is empty. That way pipelineErrorVerdict sees the stopped
// flags that the completions set.
void QZMediaCaptureImpl::handlePipelineError(const PushSessionPtr& session, const NSErrorPtr& error) {
    bool isInitError = false;
    // Only errors in QZMediaCaptureErrorDomain with a non-negative code accepted by
    // QZIsPipelineError are handled here. The non-negative test keeps the cast from turning a
    // negative code into a huge unsigned one. Any other error goes straight to the verdict.
    const bool ours = error->domain == QZMediaCaptureErrorDomain && error->code >= 0 &&
                      QZIsPipelineError(static_cast<uint64_t>(error->code));
    if (ours) {
        switch (static_cast<QZPipelineError>(error->code)) {
        case QZPipelineErrorVideoInit:
        case QZPipelineErrorAudioInit:
            QZLogError("audio or video init error happend");
            // isInitError travels with the verdict into stopLiveStreamWhenErrorHappened.
            isInitError = true;
            break;
        case QZPipelineErrorAudioPush: QZLogError("audio stream error happend"); break;
        case QZPipelineErrorVideoPush: QZLogError("video stream error happend"); break;
        }
        bool releasing = false;
        {
            std::lock_guard lock(stateMutex_);
            // releaseStarted is a plain field written under stateMutex_, so it is read under that
            // mutex too.
            releasing = session->releaseStarted;
        }
        if (session->stopRequested.load() || releasing) {
            // The push is being stopped anyway: the stop stops the managers and releases once.
            QZLogInfo("push already stopping, pipeline error %ld left to the stop", error->code);
        } else {
            // Enters stopGroup_ before starting each stop, and the completion leaves it, so the
            // notify below waits for every stop started here.
            const auto stopManager = [this, &session](bool audio) {
                dispatch_group_enter(stopGroup_);
                auto group = stopGroup_;
                // Captures session and group by value because it runs after this function has
                // returned. It sets the flag the verdict checks for that manager.
                auto done = [session, group, audio] {
                    // Counts finished stops, which the verdict logs. Stopping both managers gives
                    // 2.
                    session->stoppedCount.fetch_add(1);
                    (audio ? session->audioStopped : session->videoStopped).store(true);
                    dispatch_group_leave(group);
                };
                if (audio) {
                    session->audioManager->stopAudioLiveStream(done);
                } else {
                    session->videoManager->stopVideoLiveStream(done);
                }
            };
            // Both managers are stopped whichever one failed. For example, a video push error on
            // an AV push still sets audioStopped and videoStopped once both completions run.
            if (session->audioManager) stopManager(true);
            if (session->videoManager) stopManager(false);
        }
    }
    // Queued even when nothing entered the group, since a notify on an empty group runs promptly.
    // Manager stops that internalStopLiveStream put in the same group delay it too.
    auto self = shared_from_this();
    dispatch_group_notify(stopGroup_, errorQueue_,
                          [self, session, error, isInitError] { self->pipelineErrorVerdict(session, error, isInitError); });
}

// Marks the push failed once the managers its stream type needs have reported stopping and no
// longer report living or recording. It then reports the failure at most once, and only if the
// application has not stopped the push.
void QZMediaCaptureImpl::pipelineErrorVerdict(const PushSessionPtr& session, const NSErrorPtr& error, bool isInitError) {
    const bool videoLiving = session->videoManager && session->videoManager->isLiving();
    const bool audioRecording = session->audioManager && session->audioManager->isRecording();
    const int32_t stopped = session->stoppedCount.load();
    // QZ_HAVE_AV needs both managers and QZ_HAVE_AUDIO only audio. Any other type is judged on
    // video alone.
    switch (streamType()) {
    case QZ_HAVE_AV:
        if (session->videoStopped.load() && session->audioStopped.load() && !videoLiving && !audioRecording) {
            session->pushFailed = true;
            QZLogError("audio and video stream error:%d", stopped);
        }
        break;
    case QZ_HAVE_AUDIO:
        if (session->audioStopped.load() && !audioRecording) {
            session->pushFailed = true;
            QZLogError("audio stream error:%d", stopped);
        }
        break;
    default:
        if (session->videoStopped.load() && !videoLiving) {
            session->pushFailed = true;
            QZLogError("video stream error:%d", stopped);
        }
        break;
    }
    // errorReported is set before the release and stop checks, so a later verdict for the same
    // session returns here even when this one ends without reporting.
    if (!session->pushFailed || session->errorReported) return;
    session->errorReported = true;
    {
        std::lock_guard lock(stateMutex_);
        // A push that the application stopped ends normally: its error is not reported.
        if (session->releaseStarted) return;
    }
    // A stop asked for by the application also suppresses the report.
    if (session->stopRequested.load()) return;

    NSErrorPtr pushError;
    // Builds an error with code 1 and the given message through the out parameter.
    QZMediaCaptureUtils::checkErrorCodeWithError(1, "直播推流出错，请重新推流", &pushError);
    // Why the push failed (refused publish, reset, time-out ...), read before the engine goes.
    pushError->underlyingError = engineErrorCause();
    // This begins the release and sets releaseStarted, so later stops and verdicts for this
    // session back off.
    stopLiveStreamWhenErrorHappened(session, isInitError);
    // Checked here to skip an empty dispatch, and read again on the main queue because the block
    // can be replaced or cleared in between.
    if (onLiveStreamError()) {
        std::weak_ptr<QZMediaCaptureImpl> weakSelf = weak_from_this();
        dispatch_async(dispatch_get_main_queue(), [weakSelf, pushError] {
            const auto self = weakSelf.lock();
            if (!self) return;
            QZLogError("直播推流出错，onLiveStreamError回调");
            if (const auto block = self->onLiveStreamError()) block(pushError);
        });
    }
}

// The managers were already stopped in handlePipelineError, so this goes straight to the release
// with no completion. The two flags are cleared as soon as the release is asked for, before
// finishRelease clears them again.
void QZMediaCaptureImpl::stopLiveStreamWhenErrorHappened(const PushSessionPtr& session, bool) {
    QZLogError("直播推流过程中发生错误...");
    ReleaseMediaLiveStream(session, nullptr);
    isToStopLive_.store(false);
    isToLive_.store(false);
}

// ------------------------------------------------------------------ C. stop

void QZMediaCaptureImpl::stopLiveStream(CompletionBlock completion) {
    // Refusals call completion synchronously on the caller's thread with a code-1 error. Success
    // is reported later on the main queue.
    const auto refuse = [&completion](const char* message) {
        NSErrorPtr error;
        QZMediaCaptureUtils::checkErrorCodeWithError(1, message, &error);
        if (completion) completion(error);
    };
    // The checks run in this order: a stop already under way, not live, no go-live permit within
    // two seconds, no session.
    if (isToStopLive_.load()) return refuse("直播将要结束");
    if (!isLiving_.load()) return refuse("直播已经结束，或者直播没有开始");
    // Consumes the permit that pushStreamStarted signalled. finishRelease drains any permit still
    // left.
    if (dispatch_semaphore_wait(stopliveStreamSemaphore_, dispatch_time(DISPATCH_TIME_NOW, kStopSemaphoreWaitNs)) != 0) {
        return refuse("直播尚未真正开始");
    }
    const auto session = currentSession();
    if (!session) return refuse("直播已经结束，或者直播没有开始");
    // isToStopLive_ makes later stops refuse until finishRelease clears it. stopRequested makes
    // the error path leave the manager stops and the release to this stop.
    isToStopLive_.store(true);
    session->stopRequested.store(true);
    QZLogInfo("---直播结束---");
    if (session->videoManager) session->videoManager->resumeVideoLiveStream();
    internalStopLiveStream(session, std::move(completion), nullptr);
}

// Runs on stopLiveStreamQueue_. It waits out any start still holding startMutex, stops each
// manager inside stopGroup_, and releases the push once the group is empty. stopCompletion goes to
// the main queue with a null error, and releaseCompletion runs when the release finishes.
void QZMediaCaptureImpl::internalStopLiveStream(const PushSessionPtr& session, CompletionBlock stopCompletion,
                                            std::function<void()> releaseCompletion) {
    auto self = shared_from_this();
    dispatch_async(stopLiveStreamQueue_, [self, session, stopCompletion = std::move(stopCompletion),
                                          releaseCompletion = std::move(releaseCompletion)] {
        // A start still bringing the pipeline up finishes first.
        { std::lock_guard started(session->startMutex); }
        // This is the same group the error path uses, so manager stops in flight from an error
        // also delay the release.
        const auto group = self->stopGroup_;
        if (session->videoManager) {
            dispatch_group_enter(group);
            session->videoManager->stopVideoLiveStream([group] { dispatch_group_leave(group); });
        }
        if (session->audioManager) {
            dispatch_group_enter(group);
            session->audioManager->stopAudioLiveStream([group] { dispatch_group_leave(group); });
        }
        // ReleaseMediaLiveStream only begins the release, so stopCompletion can be posted before
        // finishRelease has run.
        dispatch_group_notify(group, self->stopLiveStreamQueue_, [self, session, stopCompletion, releaseCompletion] {
            QZLogInfo("---直播正常结束---");
            self->ReleaseMediaLiveStream(session, releaseCompletion);
            // Success is reported even when an error had already begun the release. The release
            // still happens only once.
            if (stopCompletion) {
                dispatch_async(dispatch_get_main_queue(), [stopCompletion] { stopCompletion(nullptr); });
            }
        });
    });
}

// Returns after queuing the stop, not after it finishes. The block either runs now or waits for
// the release to end. The result is false only when a push that is starting could not be stopped
// here.
bool QZMediaCaptureImpl::stopLiveStreamSync(std::function<void()> block) {
    // A non-blocking probe. It fails when there is no permit: the push has not gone live,
    // stopLiveStream already took the permit, or there is no push at all.
    if (dispatch_semaphore_wait(stopliveStreamSemaphore_, DISPATCH_TIME_NOW) != 0) {
        // A push that has started and not gone live cannot be stopped by the application; ending
        // the object stops it, so that nothing keeps using what the object releases.
        if (const auto session = currentSession()) {
            bool stopHere = false;
            {
                std::lock_guard lock(stateMutex_);
                // released and the completion list are read under the same lock that finishRelease
                // uses to swap the list out, so a block queued here is never missed.
                if (!session->released) {
                    if (session->stopRequested.load() || session->releaseStarted) {
                        // A stop or a release is under way: the block runs at its end.
                        if (block) session->releaseCompletions.push_back(std::move(block));
                        return true;
                    }
                    // Only a push that is not live is stopped here. A live push whose permit
                    // stopLiveStream took already has stopRequested set and is caught above.
                    stopHere = !isLiving_.load();
                }
            }
            if (stopHere) {
                session->stopRequested.store(true);
                QZLogInfo("直播尚未真正开始，停止推流后释放");
                internalStopLiveStream(session, nullptr, std::move(block));
                return true;
            }
        }
        QZLogError("直播尚未真正开始，结束推流无效,请稍后调用");
        if (block) block();
        return false;
    }
    const auto session = currentSession();
    // The permit taken by the probe is not given back; finishRelease drains leftovers.
    if (isLiving_.load() && session) {
        session->stopRequested.store(true);
        internalStopLiveStream(session, nullptr, std::move(block));
        return true;
    }
    QZLogError("直播已经结束，结束推流");
    if (block) block();
    return true;
}

// ------------------------------------------------------------------ E. release

void QZMediaCaptureImpl::ReleaseMediaLiveStream(const PushSessionPtr& session, std::function<void()> block) {
    {
        // The first caller begins the release and later callers add their completions to the list.
        // Once the push is released, a completion runs immediately on the caller's thread.
        std::lock_guard lock(stateMutex_);
        if (session->released) {
            // Released already: a late caller's completion runs now.
            if (block) block();
            return;
        }
        if (block) session->releaseCompletions.push_back(std::move(block));
        // A push is released once, whether its stop or its errors ask first.
        if (session->releaseStarted) return;
        session->releaseStarted = true;
    }
    QZLogInfo("ReleaseMediaLiveStream");
    auto self = shared_from_this();
    // The rest of the release runs from the send manager's stop completion. self keeps the object
    // alive until it runs.
    TRVAVSendManager::shareInstance()->stopAVLiveStream([self, session] { self->finishRelease(session); });
}

void QZMediaCaptureImpl::finishRelease(const PushSessionPtr& session) {
    TRVAVBaseTimer::shareInstance()->stopLiving();
    const bool wasLive = isLiving_.load();
    if (wasLive) {
        // Exactly 2 is needed. One head-wait after going live makes it 3, and then the final
        // statistics are not sent.
        if (rtmpHeadWaiting_.load() == 2) {
            TRVMonitorDataTransfer::shareInstance()->monitorDataUnInit();
            QZLogInfo("最后不足一分钟的数据发送到统计平台...");
            {
                std::lock_guard lock(m_mutex_updateStatistics);
                if (updateStatistics_) updateStatistics_->sendStaticsLog();
            }
        }
    }
    // A push that failed before going live had its heartbeat and reporter too.
    {
        // Heartbeat stop and statistics close run for every push, live or not.
        std::lock_guard lock(m_mutex_updateStatistics);
        if (updateStatistics_) updateStatistics_->stopHeartBeat();
    }
    closeStatistics();
    if (wasLive) {
        isChangeQuality_.store(false);
        {
            std::lock_guard lock(recordMutex_);
            recordIndex_ = 0;
        }
        TRVNetworkDiagnoser::shareInstance()->stopNetworkDiagnoser();
        TRVNetworkDiagnoser::shareInstance()->stopContinuousPingDiagnoser();
        TRVSEIManager::shareInstance()->clearQueue();
    }
    // These flags are reset on every release, whether or not the push was live.
    isLiving_.store(false);
    isToStopLive_.store(false);
    isToLive_.store(false);
    ReleaseMedia_.store(true);
    rtmpHeadWaiting_.store(0);

    if (wasLive) QZLogInfo("释放MediaLiveStream资源");
    destroyEngine();
    // A permit left by a push released after an error would let a later stop skip its wait.
    while (dispatch_semaphore_wait(stopliveStreamSemaphore_, DISPATCH_TIME_NOW) == 0) {
    }
    // The completions and the owner reference are moved out under the lock and used after it is
    // dropped. Completions that call back into ReleaseMediaLiveStream or stopLiveStreamSync
    // therefore do not run while stateMutex_ is held.
    std::vector<std::function<void()>> completions;
    std::shared_ptr<QZMediaCaptureImpl> owner;
    {
        std::lock_guard lock(stateMutex_);
        session->released = true;
        completions.swap(session->releaseCompletions);
        owner = std::move(session->owner);
        // session_ is cleared only if it still points to this push, so a newer push is kept.
        if (session_ == session) session_.reset();
    }
    QZLivePushClaim::release(this);
    // The start semaphore was created with one permit, and returning it here lets the next start
    // go ahead.
    dispatch_semaphore_signal(startliveStreamSemaphore_);
    // Completions run on this thread in the order they were added.
    for (const auto& completion : completions) completion();
    if (wasLive) {
        auto self = shared_from_this();
        dispatch_async(dispatch_get_main_queue(), [self] {
            NSNotificationCenter::defaultCenter()->post(QZ_LiveStreaming_Finished, self->notificationObject());
        });
    }
    // The object may go with its last push now.
    owner.reset();
}
