#pragma once
// Holds captured frames to the configured rate by their presentation times, before any filter
// work is spent on them: a frame that comes before its slot is dropped. Slots advance one
// interval per admitted frame, so a source a little faster than the rate loses a frame now and
// then and a faster one loses the surplus evenly. A jump in time (a pause, a new source) starts
// afresh.

#include <cstdint>
#include <mutex>

#include "Platform/CoreMedia/CMTime.h"

class TRVFrameRateGate {
public:
    // True when the frame is to be processed. fps 0 admits every frame, as does a time that is
    // not numeric.
    bool admit(CMTime time, uint32_t fps);

private:
    std::mutex mutex_;
    bool started_ = false;
    uint32_t fps_ = 0;
    double next_ = 0;  // seconds: the start of the next slot
};
