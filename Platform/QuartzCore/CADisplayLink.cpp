/*
 * A process-wide ScreenClock keeps weak pointers to the links added to a run queue and, from a
 * repeating dispatch timer on its own queue, calls tick() on each live one. Expired or invalidated
 * links are pruned at each refresh, and the timer stops when none remain or when manual refresh is
 * on. A link's refresh counts frames, honours frameInterval, records the timestamp and posts at
 * most one action at a time to its run queue. There the action runs only if the link still exists
 * and is neither invalidated nor paused.
 */
#include "Platform/QuartzCore/CADisplayLink.h"

#include <algorithm>
#include <new>
#include <vector>

namespace {

// The screen: one 60 Hz clock on its own timer queue that refreshes every running link. It runs
// only while links exist and the refresh is not manual.
class ScreenClock {
public:
    // Restarts a stopped timer; addToRunLoop's added_ flag keeps one link from being listed twice.
    void add(const std::shared_ptr<CADisplayLink>& link) {
        std::lock_guard lock(mutex_);
        links_.push_back(link);
        startLocked();
    }

    void setManual(bool manual) {
        std::lock_guard lock(mutex_);
        manual_ = manual;
        if (manual)
            stopLocked();
        else
            startLocked();
    }

    bool isManual() {
        std::lock_guard lock(mutex_);
        return manual_;
    }

    // Prunes and snapshots under the clock's lock, then ticks outside it so link work never runs
    // under that lock.
    void refreshAll() {
        std::vector<std::shared_ptr<CADisplayLink>> live;
        {
            std::lock_guard lock(mutex_);
            links_.erase(std::remove_if(links_.begin(), links_.end(),
                                        [](const auto& w) {
                                            auto l = w.lock();
                                            return !l || l->isInvalidated();
                                        }),
                         links_.end());
            for (const auto& w : links_)
                if (auto l = w.lock()) live.push_back(std::move(l));
            // The timer stops here with the last link and restarts on the next add().
            if (links_.empty()) stopLocked();
        }
        for (const auto& link : live) link->tick();
    }

private:
    void startLocked() {
        // No second timer, none in manual mode, and none without links.
        if (manual_ || timer_ || links_.empty()) return;
        if (!queue_) queue_ = dispatch_queue_create("CADisplayLink");
        timer_ = dispatch_source_create_timer(queue_);
        // 1e9 / 60 is 16666666.67, truncated to 16666666 ns; the first fire comes one period from
        // now, with zero leeway.
        const uint64_t period = static_cast<uint64_t>(NSEC_PER_SEC / CADisplayLink::kRefreshRate);
        dispatch_source_set_timer(timer_, dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(period)), period, 0);
        // Capturing this holds because the clock is never destroyed.
        dispatch_source_set_event_handler(timer_, [this] { refreshAll(); });
        dispatch_resume(timer_);
    }

    void stopLocked() {
        if (!timer_) return;
        dispatch_source_cancel(timer_);
        timer_.reset();
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<CADisplayLink>> links_;
    bool manual_ = false;
    dispatch_queue_t queue_;
    dispatch_source_t timer_;
};

// Lives for the whole process: timer handlers may still run while static objects are destroyed.
ScreenClock& screenClock() {
    // Placement new into static storage with no matching destruction, so no destructor runs at
    // exit.
    alignas(ScreenClock) static unsigned char storage[sizeof(ScreenClock)];
    static ScreenClock* clock = ::new (storage) ScreenClock();
    return *clock;
}

}  // namespace

std::shared_ptr<CADisplayLink> CADisplayLink::displayLinkWithTarget(Action action) {
    return std::make_shared<CADisplayLink>(std::move(action), Key{});
}

CADisplayLink::CADisplayLink(Action action, Key) : action_(std::move(action)) {}

CADisplayLink::~CADisplayLink() = default;

void CADisplayLink::addToRunLoop(dispatch_queue_t queue) {
    {
        std::lock_guard lock(mutex_);
        // A second call or a call after invalidate is ignored, so the queue is fixed by the first
        // call.
        if (added_ || invalidated_) return;
        added_ = true;
        queue_ = queue ? std::move(queue) : dispatch_get_main_queue();
    }
    // Called after releasing the link's mutex; add() takes the clock's.
    screenClock().add(shared_from_this());
}

void CADisplayLink::invalidate() {
    // The action is moved out so its captures are destroyed after the mutex is released. The clock
    // drops the link at its next refresh.
    Action dropped;
    {
        std::lock_guard lock(mutex_);
        invalidated_ = true;
        dropped = std::move(action_);
        action_ = nullptr;
    }
}

bool CADisplayLink::isInvalidated() const {
    std::lock_guard lock(mutex_);
    return invalidated_;
}

bool CADisplayLink::isPaused() const {
    std::lock_guard lock(mutex_);
    return paused_;
}

void CADisplayLink::setPaused(bool paused) {
    std::lock_guard lock(mutex_);
    paused_ = paused;
}

int64_t CADisplayLink::frameInterval() const {
    std::lock_guard lock(mutex_);
    return frameInterval_;
}

void CADisplayLink::setFrameInterval(int64_t interval) {
    std::lock_guard lock(mutex_);
    // For example, 0 or -5 becomes 1.
    frameInterval_ = interval < 1 ? 1 : interval;
}

double CADisplayLink::timestamp() const {
    std::lock_guard lock(mutex_);
    return timestamp_;
}

void CADisplayLink::tick() { refresh(dispatch_monotonic_now_ns()); }

void CADisplayLink::refresh(uint64_t nowNs) {
    dispatch_queue_t queue;
    {
        std::lock_guard lock(mutex_);
        if (!added_ || invalidated_ || paused_) return;
        // With frameInterval 3, refreshes 1 and 2 return here and 3 goes on; the count also
        // advances on refreshes then skipped as queued.
        if (++refreshCount_ % frameInterval_ != 0) return;
        if (actionQueued_) return;  // the last action has not run yet: skip this one
        actionQueued_ = true;
        // Set when the action is queued, so it is the refresh that queued the running action.
        timestamp_ = static_cast<double>(nowNs) / static_cast<double>(NSEC_PER_SEC);
        queue = queue_;
    }
    // Weak so a queued block does not keep the link alive; a link destroyed before the block runs
    // gets nothing.
    std::weak_ptr<CADisplayLink> weak = weak_from_this();
    dispatch_async(queue, [weak] {
        auto self = weak.lock();
        if (!self) return;
        Action action;
        {
            std::lock_guard lock(self->mutex_);
            // Cleared before the pause and invalidate checks, so a link resumed later can queue
            // again.
            self->actionQueued_ = false;
            if (self->invalidated_ || self->paused_) return;
            // Copied, then called outside the lock, so the action can call setPaused, invalidate
            // or any other locking member on the link.
            action = self->action_;
        }
        if (action) action(*self);
    });
}

void CADisplayLink::setManualRefresh(bool manual) { screenClock().setManual(manual); }

bool CADisplayLink::isManualRefresh() { return screenClock().isManual(); }

void CADisplayLink::refreshAll() { screenClock().refreshAll(); }
