#pragma once
// Process-wide capture clock. Every captured video frame and audio buffer is stamped with the
// milliseconds elapsed since the first capture of either medium in the current push, so that
// both media share one time origin.

#include <cstdint>
#include <memory>
#include <mutex>

class TRVAVBaseTimer {
public:
    static std::shared_ptr<TRVAVBaseTimer> shareInstance();
    // Drops the singleton; the next shareInstance() builds a fresh clock.
    static void destoryInstance();

    TRVAVBaseTimer(const TRVAVBaseTimer&) = delete;
    TRVAVBaseTimer& operator=(const TRVAVBaseTimer&) = delete;

    // A push begins: the origin is taken afresh by its first capture.
    void startLiving();
    // The push ended: the origin is forgotten.
    void stopLiving();

    // t is the host media clock in ms; returns the stamp (never negative).
    int64_t videoCapture(int64_t t);
    int64_t audioCapture(int64_t t);

    int64_t queryBaseTime() const;
    int64_t queryLastCaptureTime() const;

private:
    TRVAVBaseTimer() = default;
    int64_t stamp(int64_t t);
    void resetLocked();

    mutable std::mutex basetimeLock_;
    bool isFirstCapture_ = false;
    int64_t baseTime_ = 0;
    int64_t lastCaptureTime_ = 0;
};
