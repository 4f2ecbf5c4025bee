#pragma once
// A timer synchronised with the screen refresh. The screen here is a 60 Hz clock on a timer
// thread; a running link counts its refreshes and queues its action on its run queue (the main
// queue unless given) on every frameInterval-th one. A refresh that comes while the previous
// action of the link is still queued is skipped, so a slow queue never piles up actions.
//
// Tests can stop the clock (setManualRefresh(true)) and drive the refreshes themselves with
// tick() on one link or refreshAll() on every link; the actions then still run on the run queue
// (dispatch_main_queue_drain() waits for them).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "Platform/Dispatch/Dispatch.h"

class CADisplayLink : public std::enable_shared_from_this<CADisplayLink> {
public:
    using Action = std::function<void(CADisplayLink& link)>;

    // The platform's displayLinkWithTarget:selector:; the action stands for target and selector
    // (a target that must not be kept alive is captured weakly by the caller).
    static std::shared_ptr<CADisplayLink> displayLinkWithTarget(Action action);
    ~CADisplayLink();
    CADisplayLink(const CADisplayLink&) = delete;
    CADisplayLink& operator=(const CADisplayLink&) = delete;

    // Starts delivering refreshes on the queue (null: the main queue). The platform adds a link
    // to a run loop in some modes; every mode fires here. A second call changes nothing.
    void addToRunLoop(dispatch_queue_t queue = nullptr);
    // Stops the link for good and drops the action.
    void invalidate();
    bool isInvalidated() const;

    bool isPaused() const;
    void setPaused(bool paused);
    // Refreshes per action (1: every refresh); values below 1 count as 1.
    int64_t frameInterval() const;
    void setFrameInterval(int64_t interval);
    // Monotonic seconds of the refresh that queued the running action, and one refresh period.
    double timestamp() const;
    double duration() const { return 1.0 / kRefreshRate; }

    // One screen refresh for this link, as the clock would give it.
    void tick();

    // Stops (true) or restarts (false) the 60 Hz clock of every link; refreshes then come only
    // from tick() and refreshAll().
    static void setManualRefresh(bool manual);
    static bool isManualRefresh();
    // One screen refresh for every running link.
    static void refreshAll();

    static constexpr double kRefreshRate = 60.0;

    struct Key {
    private:
        friend class CADisplayLink;
        Key() = default;
    };
    CADisplayLink(Action action, Key);

private:
    void refresh(uint64_t nowNs);

    mutable std::mutex mutex_;
    Action action_;
    dispatch_queue_t queue_;
    bool added_ = false;
    bool invalidated_ = false;
    bool paused_ = false;
    int64_t frameInterval_ = 1;
    int64_t refreshCount_ = 0;
    bool actionQueued_ = false;
    double timestamp_ = 0;
};
using CADisplayLinkPtr = std::shared_ptr<CADisplayLink>;
