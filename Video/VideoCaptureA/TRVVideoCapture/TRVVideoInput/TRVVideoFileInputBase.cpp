/*
 * Carries out the start checks, pacing and publishing shared by the file inputs. Subclasses supply
 * setFile, setupReaderOnError and readNextBuffer, and their reads call back into
 * publishSampleBuffer for each frame.
 */
#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoInput/TRVVideoFileInputBase.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace {

// File inputs read regular local files only (no devices, FIFOs or sockets).
bool isRegularLocalFile(const std::string& path) {
    if (!TRVVideoInput::fileExistWithFilePath(path)) return false;
    std::error_code ec;
    // Any error while reading the file type counts as not regular.
    return std::filesystem::is_regular_file(path, ec) && !ec;
}

}  // namespace

dispatch_queue_t TRVVideoFileInputBase::frameQueue() {
    // call_once keeps two threads that create timers at the same moment from creating two queues.
    std::call_once(frameQueueOnce_, [this] { frameQueue_ = dispatch_queue_create("com.zembrix.filecapturer.video"); });
    return frameQueue_;
}

uint64_t TRVVideoFileInputBase::frameIntervalNs() const {
    const uint32_t fps = param() ? param()->videoFps() : 0;
    if (fps < 1) return 0;
    // For example, fps 30 gives 1000 / 30 = 33.333 ms, which truncates to 33,333,333 ns; fps 1
    // gives 1,000,000,000 ns.
    return static_cast<uint64_t>(1000.0 / fps * 1000000.0);
}

void TRVVideoFileInputBase::startCaptureWithFilePath(const std::string& filePath, Completion completion) {
    // The compare-exchange moves any status other than started to started atomically. When two
    // starts race, only one swaps; the other reloads previous, sees started and answers 1000.
    int64_t previous = status_.load();
    do {
        if (previous == TRVVideoFileInputStatusStarted) {
            if (completion) completion(TRVVideoFileInputError(TRVVideoFileInputErrorStarted, "Capturer has been started."));
            return;
        }
    } while (!status_.compare_exchange_weak(previous, TRVVideoFileInputStatusStarted));
    // Frames are paced at 1000 / fps ms: a rate below 1 has no interval.
    if (frameIntervalNs() == 0) {
        // Restores the idle or stopped status seen before, so a rejected start leaves no trace.
        status_.store(previous);
        if (completion)
            completion(TRVVideoFileInputError(TRVVideoFileInputErrorFrameRate,
                                              "Frame rate " + std::to_string(param() ? param()->videoFps() : 0) +
                                                  " is not supported"));
        return;
    }
    // The generation advances before any asynchronous work, so the reads and timers of earlier
    // starts see that they are stale.
    const uint64_t generation = ++generation_;
    // The queued block keeps the input alive until it runs.
    auto self = std::static_pointer_cast<TRVVideoFileInputBase>(shared_from_this());
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT),
                   [self, filePath, completion = std::move(completion), generation] {
                       // The file check runs on the global queue, so the completion is called
                       // there and not on the caller's thread.
                       if (!isRegularLocalFile(filePath)) {
                           // The input stays started until stopCapture.
                           if (completion)
                               completion(TRVVideoFileInputError(TRVVideoFileInputErrorNotFound,
                                                                 "File " + filePath + " not found"));
                           return;
                       }
                       self->setFile(filePath);
                       self->setupReaderOnError(generation, completion);
                   });
}

void TRVVideoFileInputBase::stopCapture() { status_.store(TRVVideoFileInputStatusStopped); }

dispatch_source_t TRVVideoFileInputBase::createStrictTimer() { return dispatch_source_create_timer(frameQueue()); }

void TRVVideoFileInputBase::readNextAsync(uint64_t generation) {
    auto self = std::static_pointer_cast<TRVVideoFileInputBase>(shared_from_this());
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT),
                   [self, generation] { self->readNextBuffer(generation); });
}

void TRVVideoFileInputBase::publishSampleBuffer(CMSampleBufferRef sampleBuffer, uint64_t generation) {
    // The rate is read again for every frame, so a change takes effect at the next frame.
    const uint64_t interval = frameIntervalNs();
    if (interval == 0) {
        // The rate was set below 1 while playing: nothing can be paced any more.
        stopCapture();
        return;
    }
    auto timer = createStrictTimer();
    // The source keeps its handler, so the handler holds the timer only weakly; armedTimers_ keeps
    // the strong reference until the timer fires.
    std::weak_ptr<DispatchSource> weakTimer = timer;
    // The handler holds the input and the frame until it fires.
    auto self = std::static_pointer_cast<TRVVideoFileInputBase>(shared_from_this());
    dispatch_source_set_event_handler(timer, [self, sampleBuffer = std::move(sampleBuffer), generation,
                                              weakTimer]() mutable {
        if (auto t = weakTimer.lock()) {
            // The one-shot timer is cancelled and removed from armedTimers_; the local reference
            // releases it at the end of this scope.
            dispatch_source_cancel(t);
            std::lock_guard lock(self->timersMutex_);
            auto& list = self->armedTimers_;
            list.erase(std::remove(list.begin(), list.end(), t), list.end());
        }
        const bool hasImage = CMSampleBufferGetImageBuffer(sampleBuffer) != nullptr;
        // A later start owns the reading from now on.
        if (self->isCurrentGeneration(generation)) self->readNextAsync(generation);
        if (hasImage) self->deliver(sampleBuffer);
        // The frame is released on the frame queue right after delivery, not when the handler
        // itself is destroyed.
        sampleBuffer.reset();
    });
    {
        std::lock_guard lock(timersMutex_);
        // The timer is registered before it is armed, so the list already holds it when it fires.
        armedTimers_.push_back(timer);
    }
    dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(interval)),
                              DISPATCH_TIMER_ONESHOT, 0);
    dispatch_resume(timer);
}
