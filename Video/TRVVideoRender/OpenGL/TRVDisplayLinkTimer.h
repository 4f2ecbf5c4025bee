#pragma once
// The preview's redraw clock: a paused display link that runs its handler on every second screen
// refresh (30 times a second on a 60 Hz screen), on the main queue.

#include <functional>
#include <memory>

#include "Platform/QuartzCore/CADisplayLink.h"

class TRVDisplayLinkTimer {
public:
    explicit TRVDisplayLinkTimer(std::function<void()> timerHandler);
    ~TRVDisplayLinkTimer();
    TRVDisplayLinkTimer(const TRVDisplayLinkTimer&) = delete;
    TRVDisplayLinkTimer& operator=(const TRVDisplayLinkTimer&) = delete;

    bool isPaused() const;
    void setIsPaused(bool paused);
    void invalidate();

private:
    CADisplayLinkPtr displayLink_;
};
