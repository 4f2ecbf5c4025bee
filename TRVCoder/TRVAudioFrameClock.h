#pragma once
// Stamps captured PCM by the samples it carries. Blocks arrive in whatever sizes and at whatever
// moments the device, the mixer or the application hands them over; stamped on arrival, the
// encoded frames jitter by tens of milliseconds and two frames cut from one block share a stamp.
// The clock cuts the blocks into the encoder's frames and stamps each frame with the time of its
// first sample: the arrival of the push's first block plus the samples counted since, so that the
// stamps advance by one frame's duration (rounded to the millisecond).
//
// Arrival times only watch the count; a block's lateness is its arrival less the arrival the count
// gives it (positive: the stamps lag behind the capture clock; negative: they run ahead of it). When every block of an observation window came later than its samples say (samples were
// lost: a device overrun, a capture restart), the anchor moves forward by the smallest lateness of
// the window, or at once after a gap of a second or more; such a re-anchor is the one place where a
// delta is longer than a frame. Lateness that a later burst makes up (a capture thread that stalled
// and then caught up) is never taken for a loss. When every block of a window came earlier than its
// samples say (the first block, which anchors the count, came late), the stamps run ahead of the
// capture clock by at least the window's largest earliness: the anchor catches up by that much,
// 1 ms per frame, so that deltas shorten by at most a millisecond and the stamps never decrease.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "TRVAVCoder/TRVAudioCoder/TRVAudioPCMSlicer.h"

class TRVAudioFrameClock {
public:
    static constexpr int64_t kWindowMs = 1000;    // arrivals watched before a loss is believed
    static constexpr int64_t kLateMs = 60;        // lateness (or earliness) through a whole window that moves the anchor
    static constexpr int64_t kCaptureGapMs = 1000;  // a silence this long moves it at once
    // The catch-up takes 1 ms off each frame's step; blocks passed whole lose 1 ms per this much
    // of their samples (an AAC frame at 44.1 kHz).
    static constexpr int64_t kCatchUpSpanMs = 23;

    // `frameBytes` of PCM make one encoder frame (0: blocks are stamped but not cut);
    // `bytesPerSecond` is the PCM's byte rate.
    TRVAudioFrameClock(size_t frameBytes, int64_t bytesPerSecond);

    using FrameHandler = std::function<void(const uint8_t* pcm, size_t length, uint64_t timestamp)>;
    // Hands over, in order, every frame the block completes; `arrivalMs` is the block's arrival on
    // the capture clock.
    void push(const uint8_t* data, size_t length, int64_t arrivalMs, const FrameHandler& handler);
    // A new push: the next block anchors the count again.
    void reset();

    // Forward moves of the anchor since the last reset, and how far the last one moved it.
    int64_t reanchors() const { return reanchors_; }
    int64_t lastReanchorMs() const { return lastReanchorMs_; }
    // Catch-ups since the last reset, and how far the last one moves the anchor back.
    int64_t catchUps() const { return catchUps_; }
    int64_t lastCatchUpMs() const { return lastCatchUpMs_; }
    // How far the stamps lagged behind the capture clock (negative: ran ahead of it), jitter
    // removed: the extremes of the windows' smallest lateness, leaving aside the windows that moved
    // the anchor or started a catch-up and those watched while a catch-up moved it. 0 and 0 until
    // such a window has been watched.
    int64_t lagLowMs() const { return lagLowMs_; }
    int64_t lagHighMs() const { return lagHighMs_; }

private:
    int64_t timeOfByte(int64_t byteCount) const;
    void watch(int64_t arrivalMs, int64_t lateMs);
    void moveAnchor(int64_t byMs);
    void startCatchUp(int64_t byMs);
    void catchUp(int64_t stampedBytes);

    TRVAudioPCMSlicer slicer_;
    const size_t frameBytes_;
    const int64_t bytesPerSecond_;
    const int64_t catchUpSpanBytes_;  // stamped bytes per millisecond taken off
    bool anchored_ = false;
    int64_t anchorMs_ = 0;
    int64_t firstBlockMs_ = 0;      // duration of the block the count was anchored with
    int64_t bytesSinceAnchor_ = 0;   // bytes handed over since the anchor, the carried-over ones included
    int64_t framedSinceAnchor_ = 0;  // bytes already stamped into frames since the anchor
    int64_t windowStartMs_ = 0;
    int64_t windowMinLateMs_ = 0;
    int64_t windowMaxLateMs_ = 0;
    bool windowOpen_ = false;
    bool windowMoved_ = false;  // a catch-up moved the anchor while the window was watched
    int64_t reanchors_ = 0;
    int64_t lastReanchorMs_ = 0;
    int64_t catchUpLeftMs_ = 0;
    int64_t catchUpCreditBytes_ = 0;  // stamped since the last millisecond taken off
    int64_t catchUps_ = 0;
    int64_t lastCatchUpMs_ = 0;
    bool lagSeen_ = false;
    int64_t lagLowMs_ = 0;
    int64_t lagHighMs_ = 0;
};
