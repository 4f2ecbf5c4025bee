#include "Video/TRVVideoRender/OpenGL/TRVDisplayLinkTimer.h"

TRVDisplayLinkTimer::TRVDisplayLinkTimer(std::function<void()> timerHandler) {
    // The link holds the handler (which holds its owner weakly), not the timer.
    displayLink_ = CADisplayLink::displayLinkWithTarget([handler = std::move(timerHandler)](CADisplayLink&) {
        if (handler) handler();
    });
    displayLink_->setPaused(true);
    // Every second refresh: 30 times a second on a 60 Hz screen.
    displayLink_->setFrameInterval(2);
    displayLink_->addToRunLoop(dispatch_get_main_queue());
}

TRVDisplayLinkTimer::~TRVDisplayLinkTimer() { invalidate(); }

bool TRVDisplayLinkTimer::isPaused() const { return displayLink_ ? displayLink_->isPaused() : true; }

void TRVDisplayLinkTimer::setIsPaused(bool paused) {
    if (displayLink_) displayLink_->setPaused(paused);
}

void TRVDisplayLinkTimer::invalidate() {
    if (displayLink_) displayLink_->invalidate();
}
