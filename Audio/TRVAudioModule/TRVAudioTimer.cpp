/*
 * Wraps a dispatch timer source on a private serial queue: the factory stores the block, arms the
 * source to fire at once and then every interval, and resumes it. resetTime re-arms it and
 * invalidate cancels it, both under mutex_, and the destructor invalidates.
 */
#include "Audio/TRVAudioModule/TRVAudioTimer.h"

namespace {
constexpr const char* kTimerLabel = "com.zembrix.trv.audio.timer";
}

std::shared_ptr<TRVAudioTimer> TRVAudioTimer::repeatingTimerWithTimeInterval(double intervalMs, std::function<void()> block) {
    auto timer = std::make_shared<TRVAudioTimer>();
    timer->block_ = std::move(block);
    timer->source_ = dispatch_source_create_timer(timer->queue_);
    // Milliseconds become nanoseconds (20 ms gives 20,000,000), with zero leeway.
    dispatch_source_set_timer(timer->source_, dispatch_time(DISPATCH_TIME_NOW, 0), static_cast<uint64_t>(intervalMs * 1e6), 0);
    dispatch_source_set_event_handler(timer->source_, timer->block_);
    dispatch_resume(timer->source_);
    return timer;
}

TRVAudioTimer::TRVAudioTimer() : queue_(dispatch_queue_create(kTimerLabel)) {}

TRVAudioTimer::~TRVAudioTimer() { invalidate(); }

void TRVAudioTimer::resetTime(double intervalMs) {
    std::lock_guard lock(mutex_);
    if (!source_) return;
    dispatch_suspend(source_);
    dispatch_source_set_timer(source_, dispatch_time(DISPATCH_TIME_NOW, 0), static_cast<uint64_t>(intervalMs * 1e6), 0);
    dispatch_resume(source_);
}

void TRVAudioTimer::invalidate() {
    dispatch_source_t source;
    {
        std::lock_guard lock(mutex_);
        // Moving the source out under the lock makes a second invalidate, or a resetTime after it,
        // find null and return.
        source = std::move(source_);
        block_ = nullptr;
    }
    if (!source) return;
    dispatch_source_cancel(source);
    if (dispatch_current_queue_label() != kTimerLabel) dispatch_sync(queue_, [] {});
}
