#pragma once
// A repeating timer on its own serial queue "com.zembrix.timer". It fires at once when
// started or re-armed, then once per interval. resetTime() and invalidate() may be called
// from any thread, also from inside the handler.

#include <functional>
#include <memory>
#include <mutex>

#include "Platform/Dispatch/Dispatch.h"

class QZTimer {
    struct Passkey {};

public:
    // Creates and starts a timer; the caller keeps it. The timer holds the handler strongly.
    static std::shared_ptr<QZTimer> repeatingTimerWithTimeInterval(double intervalMs, std::function<void()> block);

    explicit QZTimer(Passkey) {}
    ~QZTimer();
    QZTimer(const QZTimer&) = delete;
    QZTimer& operator=(const QZTimer&) = delete;

    // Re-arms the timer with a new interval in milliseconds: it fires at once, then per interval.
    void resetTime(double intervalMs);
    // Stops it for good; further calls are harmless.
    void invalidate();

    std::function<void()> block() const;
    dispatch_source_t source() const;
    // True while the source runs, false while a re-arm has it suspended.
    bool isFire() const;

private:
    mutable std::mutex mutex_;
    std::function<void()> block_;
    dispatch_source_t source_;
    bool isFire_ = false;
};
