#include "TRVCoder/TRVAudioFrameClock.h"

#include <algorithm>

TRVAudioFrameClock::TRVAudioFrameClock(size_t frameBytes, int64_t bytesPerSecond)
    : slicer_(frameBytes),
      frameBytes_(frameBytes),
      bytesPerSecond_(std::max<int64_t>(bytesPerSecond, 1)),
      catchUpSpanBytes_(frameBytes > 0 ? static_cast<int64_t>(frameBytes)
                                       : std::max<int64_t>(bytesPerSecond_ * kCatchUpSpanMs / 1000, 1)) {}

int64_t TRVAudioFrameClock::timeOfByte(int64_t byteCount) const {
    // Rounded to the nearest millisecond, so that a 23.2 ms frame gives deltas of 23 and 24.
    return (byteCount * 1000 + bytesPerSecond_ / 2) / bytesPerSecond_;
}

void TRVAudioFrameClock::push(const uint8_t* data, size_t length, int64_t arrivalMs, const FrameHandler& handler) {
    if (!data || length == 0) return;
    const auto blockBytes = static_cast<int64_t>(length);
    if (!anchored_) {
        // The anchoring block is the reference the others are compared with, never an observation.
        anchored_ = true;
        anchorMs_ = arrivalMs;
        firstBlockMs_ = timeOfByte(blockBytes);
    } else {
        // The block's last sample was taken just before it arrived: compared at the block's end,
        // blocks of the size the count was anchored with arrive with no lateness.
        const int64_t dueMs = anchorMs_ + timeOfByte(bytesSinceAnchor_ + blockBytes) - firstBlockMs_;
        watch(arrivalMs, arrivalMs - dueMs);
    }
    bytesSinceAnchor_ += blockBytes;

    if (frameBytes_ == 0) {
        handler(data, length, static_cast<uint64_t>(anchorMs_ + timeOfByte(framedSinceAnchor_)));
        framedSinceAnchor_ += blockBytes;
        catchUp(blockBytes);
        return;
    }
    slicer_.cut(data, length, [&](const uint8_t* slice) {
        handler(slice, frameBytes_, static_cast<uint64_t>(anchorMs_ + timeOfByte(framedSinceAnchor_)));
        framedSinceAnchor_ += static_cast<int64_t>(frameBytes_);
        catchUp(static_cast<int64_t>(frameBytes_));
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
        windowMoved_ = false;
        windowStartMs_ = arrivalMs;
        windowMinLateMs_ = lateMs;
        windowMaxLateMs_ = lateMs;
        return;
    }
    windowMinLateMs_ = std::min(windowMinLateMs_, lateMs);
    windowMaxLateMs_ = std::max(windowMaxLateMs_, lateMs);
    if (arrivalMs - windowStartMs_ < kWindowMs) return;
    windowOpen_ = false;
    // Its lateness was measured against a moving anchor: what is left of it shows in the next window.
    if (windowMoved_) return;
    if (windowMinLateMs_ > kLateMs) {
        moveAnchor(windowMinLateMs_);
        return;
    }
    if (windowMaxLateMs_ < -kLateMs) {
        // No block arrives before its last sample is taken: the stamps run ahead by the largest earliness.
        startCatchUp(-windowMinLateMs_);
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
    // Measured against the anchor as it stood: whatever a catch-up had left to do is in it.
    catchUpLeftMs_ = 0;
    catchUpCreditBytes_ = 0;
}

void TRVAudioFrameClock::startCatchUp(int64_t byMs) {
    catchUpLeftMs_ = byMs;
    catchUpCreditBytes_ = 0;
    ++catchUps_;
    lastCatchUpMs_ = byMs;
}

void TRVAudioFrameClock::catchUp(int64_t stampedBytes) {
    if (catchUpLeftMs_ == 0) return;
    catchUpCreditBytes_ += stampedBytes;
    const int64_t stepMs = std::min(catchUpLeftMs_, catchUpCreditBytes_ / catchUpSpanBytes_);
    if (stepMs == 0) return;
    catchUpCreditBytes_ -= stepMs * catchUpSpanBytes_;
    catchUpLeftMs_ -= stepMs;
    anchorMs_ -= stepMs;
    windowMoved_ = true;
    if (catchUpLeftMs_ == 0) catchUpCreditBytes_ = 0;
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
    windowMaxLateMs_ = 0;
    windowMoved_ = false;
    reanchors_ = 0;
    lastReanchorMs_ = 0;
    catchUpLeftMs_ = 0;
    catchUpCreditBytes_ = 0;
    catchUps_ = 0;
    lastCatchUpMs_ = 0;
    lagSeen_ = false;
    lagLowMs_ = 0;
    lagHighMs_ = 0;
}
