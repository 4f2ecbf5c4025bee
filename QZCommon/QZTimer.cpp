/*
 * Builds repeating timers on a dispatch timer source that runs on a serial queue created for each
 * timer, with one mutex guarding the source, the handler copy and the fire flag. A timer is armed
 * with a zero start offset, so its first tick comes at once. resetTime suspends, re-arms and
 * resumes the source. invalidate resumes a suspended source before cancelling it, and the
 * destructor calls invalidate, so dropping the last reference stops the ticks.
 */
#include "QZCommon/QZTimer.h"

#include <cmath>
#include <limits>

namespace {

// Milliseconds to nanoseconds; negative or NaN intervals count as 0 and huge ones saturate.
uint64_t intervalNanoseconds(double intervalMs) {
    double ns = intervalMs * 1000000.0;
    // Example: 33.5 ms gives 33,500,000 ns. The negated test also catches NaN, because every
    // comparison with NaN is false.
    if (!(ns > 0)) return 0;
    // Converting a double at or above 2^64 (about 1.8447e19) to uint64_t is undefined, so large
    // intervals stop just below the maximum.
    if (ns >= 1.8e19) return std::numeric_limits<uint64_t>::max() - 1;
    return static_cast<uint64_t>(ns);
}

}  // namespace

std::shared_ptr<QZTimer> QZTimer::repeatingTimerWithTimeInterval(double intervalMs, std::function<void()> block) {
    auto queue = dispatch_queue_create("com.zembrix.timer", DISPATCH_QUEUE_SERIAL);
    auto timer = std::make_shared<QZTimer>(Passkey{});
    std::lock_guard<std::mutex> lock(timer->mutex_);
    // block_ keeps a copy for block(); the original is moved into the source's event handler
    // below.
    timer->block_ = block;
    timer->isFire_ = true;
    timer->source_ = dispatch_source_create_timer(queue);
    dispatch_source_set_timer(timer->source_, dispatch_time(DISPATCH_TIME_NOW, 0), intervalNanoseconds(intervalMs), 0);
    dispatch_source_set_event_handler(timer->source_, std::move(block));
    dispatch_resume(timer->source_);
    return timer;
}

QZTimer::~QZTimer() { invalidate(); }

void QZTimer::resetTime(double intervalMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Nothing happens before a source exists or once invalidate has cancelled it.
    if (!source_ || dispatch_source_testcancel(source_)) return;
    dispatch_suspend(source_);
    isFire_ = false;
    dispatch_source_set_timer(source_, dispatch_time(DISPATCH_TIME_NOW, 0), intervalNanoseconds(intervalMs), 0);
    dispatch_resume(source_);
    isFire_ = true;
}

void QZTimer::invalidate() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!source_) return;
    // A suspended source must be resumed before it is cancelled.
    if (!isFire_) {
        dispatch_resume(source_);
        isFire_ = true;
    }
    dispatch_source_cancel(source_);
}

std::function<void()> QZTimer::block() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return block_;
}

dispatch_source_t QZTimer::source() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return source_;
}

bool QZTimer::isFire() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return isFire_;
}
