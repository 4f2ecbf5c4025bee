#include "TRVCoder/TRVAudioFrameClock.h"

#include <algorithm>

TRVAudioFrameClock::TRVAudioFrameClock(size_t frameBytes, int64_t bytesPerSecond)
    : slicer_(frameBytes), frameBytes_(frameBytes), bytesPerSecond_(std::max<int64_t>(bytesPerSecond, 1)) {}

int64_t TRVAudioFrameClock::timeOfByte(int64_t byteCount) const {
    // Rounded to the nearest millisecond, so that a 23.2 ms frame gives deltas of 23 and 24.
    return (byteCount * 1000 + bytesPerSecond_ / 2) / bytesPerSecond_;
}

void TRVAudioFrameClock::push(const uint8_t* data, size_t length, int64_t arrivalMs, const FrameHandler& handler) {
    if (!data || length == 0) return;
    const auto blockBytes = static_cast<int64_t>(length);
    if (!anchored_) {
        anchored_ = true;
        anchorMs_ = arrivalMs;
        firstBlockMs_ = timeOfByte(blockBytes);
    }
    // The block's last sample was taken just before it arrived: compared at the block's end,
    // blocks of the size the count was anchored with arrive with no lateness.
    const int64_t dueMs = anchorMs_ + timeOfByte(bytesSinceAnchor_ + blockBytes) - firstBlockMs_;
    watch(arrivalMs, arrivalMs - dueMs);
    bytesSinceAnchor_ += blockBytes;

    if (frameBytes_ == 0) {
        handler(data, length, static_cast<uint64_t>(anchorMs_ + timeOfByte(framedSinceAnchor_)));
        framedSinceAnchor_ += blockBytes;
        return;
    }
    slicer_.cut(data, length, [&](const uint8_t* slice) {
        handler(slice, frameBytes_, static_cast<uint64_t>(anchorMs_ + timeOfByte(framedSinceAnchor_)));
        framedSinceAnchor_ += static_cast<int64_t>(frameBytes_);
    });
}

void TRVAudioFrameClock::watch(int64_t arrivalMs, int64_t lateMs) {
    if (lateMs >= kCaptureGapMs) {
        moveAnchor(lateMs);
        windowOpen_ = false;
        return;
    }
    if (!windowOpen_) {
        windowOpen_ = true;
        windowStartMs_ = arrivalMs;
        windowMinLateMs_ = lateMs;
        return;
    }
    windowMinLateMs_ = std::min(windowMinLateMs_, lateMs);
    if (arrivalMs - windowStartMs_ < kWindowMs) return;
    windowOpen_ = false;
    if (windowMinLateMs_ > kLateMs) {
        moveAnchor(windowMinLateMs_);
        return;
    }
    lagLowMs_ = lagSeen_ ? std::min(lagLowMs_, windowMinLateMs_) : windowMinLateMs_;
    lagHighMs_ = lagSeen_ ? std::max(lagHighMs_, windowMinLateMs_) : windowMinLateMs_;
    lagSeen_ = true;
}

void TRVAudioFrameClock::moveAnchor(int64_t byMs) {
    anchorMs_ += byMs;
    ++reanchors_;
    lastReanchorMs_ = byMs;
}

void TRVAudioFrameClock::reset() {
    slicer_.reset();
    anchored_ = false;
    anchorMs_ = 0;
    firstBlockMs_ = 0;
    bytesSinceAnchor_ = 0;
    framedSinceAnchor_ = 0;
    windowOpen_ = false;
    windowStartMs_ = 0;
    windowMinLateMs_ = 0;
    reanchors_ = 0;
    lastReanchorMs_ = 0;
    lagSeen_ = false;
    lagLowMs_ = 0;
    lagHighMs_ = 0;
}
