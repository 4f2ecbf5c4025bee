#include "Video/VideoModule/TRVVideoModule/TRVFrameRateGate.h"

bool TRVFrameRateGate::admit(CMTime time, uint32_t fps) {
    if (fps == 0 || !CMTIME_IS_NUMERIC(time)) return true;
    const double t = CMTimeGetSeconds(time);
    const double interval = 1.0 / fps;
    std::lock_guard lock(mutex_);
    if (!started_ || fps != fps_ || t < next_ - 2 * interval || t > next_ + 2 * interval) {
        started_ = true;
        fps_ = fps;
        next_ = t + interval;
        return true;
    }
    // A quarter interval of leeway takes a source's jitter at the very rate.
    if (t < next_ - interval / 4) return false;
    next_ += interval;
    return true;
}
