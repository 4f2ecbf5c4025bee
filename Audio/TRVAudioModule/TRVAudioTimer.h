#pragma once
// The audio module's repeating timer: a timer source on a serial queue of its own
// ("com.zembrix.trv.audio.timer"); the block runs at once and then every interval.

#include <functional>
#include <memory>
#include <mutex>

#include "Platform/Dispatch/Dispatch.h"

class TRVAudioTimer {
public:
    static std::shared_ptr<TRVAudioTimer> repeatingTimerWithTimeInterval(double intervalMs, std::function<void()> block);
    TRVAudioTimer();
    ~TRVAudioTimer();
    TRVAudioTimer(const TRVAudioTimer&) = delete;
    TRVAudioTimer& operator=(const TRVAudioTimer&) = delete;

    // New interval from now: the block runs again at once.
    void resetTime(double intervalMs);
    // Stops the timer; a tick already running is waited for unless called from the timer's queue.
    void invalidate();

private:
    std::mutex mutex_;
    dispatch_queue_t queue_;
    dispatch_source_t source_;
    std::function<void()> block_;
};
