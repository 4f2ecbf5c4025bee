/*
 * Stamps each audio and video capture with milliseconds since the first capture of the current
 * push, with stamping, queries and resets all under one mutex. startLiving() and stopLiving() both
 * clear the origin, so the next capture sets it.
 */
#include "TRVCoder/TRVAVBaseTimer.h"
#include "Platform/Dispatch/DispatchSingleton.h"

#include <cstdint>

#include "Platform/Dispatch/Dispatch.h"


std::shared_ptr<TRVAVBaseTimer> TRVAVBaseTimer::shareInstance() {
    return DispatchSingleton<TRVAVBaseTimer>::shared([] { return std::shared_ptr<TRVAVBaseTimer>(new TRVAVBaseTimer()); });
}

void TRVAVBaseTimer::destoryInstance() {
    DispatchSingleton<TRVAVBaseTimer>::reset();
}

void TRVAVBaseTimer::startLiving() {
    // A capture hop still in flight when the last push stopped may have stamped after
    // stopLiving(); its origin must not become this push's origin.
    std::lock_guard lock(basetimeLock_);
    resetLocked();
}

void TRVAVBaseTimer::stopLiving() {
    std::lock_guard lock(basetimeLock_);
    resetLocked();
}

int64_t TRVAVBaseTimer::videoCapture(int64_t t) { return stamp(t); }

int64_t TRVAVBaseTimer::audioCapture(int64_t t) { return stamp(t); }

int64_t TRVAVBaseTimer::queryBaseTime() const {
    std::lock_guard lock(basetimeLock_);
    return baseTime_;
}

int64_t TRVAVBaseTimer::queryLastCaptureTime() const {
    std::lock_guard lock(basetimeLock_);
    return lastCaptureTime_;
}

int64_t TRVAVBaseTimer::stamp(int64_t t) {
    std::lock_guard lock(basetimeLock_);
    // The first stamp after a reset takes t as the origin and answers 0.
    if (!isFirstCapture_) {
        isFirstCapture_ = true;
        baseTime_ = t;
    }
    int64_t d = 0;
    // E.g. with base 5000, t 5040 gives 40 and t 4990 gives 0; a subtraction that overflows
    // saturates to INT64_MAX when t is later, else 0.
    if (__builtin_sub_overflow(t, baseTime_, &d)) d = t > baseTime_ ? INT64_MAX : 0;
    if (d < 0) d = 0;
    lastCaptureTime_ = d;
    return d;
}

void TRVAVBaseTimer::resetLocked() {
    isFirstCapture_ = false;
    baseTime_ = 0;
    lastCaptureTime_ = 0;
}
