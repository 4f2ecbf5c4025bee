#pragma once
// A small Grand Central Dispatch work-alike: serial queues (one named thread each), a global
// concurrent pool that grows while its threads are blocked, a main queue with its own thread,
// dispatch_after, timer sources, semaphores, groups and a resettable once token.
// The API keeps the platform's names so that calling code reads like the original design.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

using dispatch_block_t = std::function<void()>;

// Absolute time in nanoseconds on the monotonic clock; 0 means "now", ~0 means "forever".
using dispatch_time_t = uint64_t;
inline constexpr dispatch_time_t DISPATCH_TIME_NOW = 0;
inline constexpr dispatch_time_t DISPATCH_TIME_FOREVER = ~0ull;
inline constexpr uint64_t NSEC_PER_SEC = 1000000000ull;
inline constexpr uint64_t NSEC_PER_MSEC = 1000000ull;
inline constexpr uint64_t NSEC_PER_USEC = 1000ull;
inline constexpr uint64_t USEC_PER_SEC = 1000000ull;

// Current monotonic time in nanoseconds (the clock all dispatch times use).
uint64_t dispatch_monotonic_now_ns();
// `when` (or now) plus `delta` nanoseconds; FOREVER stays FOREVER.
dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta_ns);

enum class DispatchQueueAttr { Serial, Concurrent };
inline constexpr DispatchQueueAttr DISPATCH_QUEUE_SERIAL = DispatchQueueAttr::Serial;
inline constexpr DispatchQueueAttr DISPATCH_QUEUE_CONCURRENT = DispatchQueueAttr::Concurrent;

inline constexpr long DISPATCH_QUEUE_PRIORITY_HIGH = 2;
inline constexpr long DISPATCH_QUEUE_PRIORITY_DEFAULT = 0;
inline constexpr long DISPATCH_QUEUE_PRIORITY_LOW = -2;
inline constexpr long DISPATCH_QUEUE_PRIORITY_BACKGROUND = -32768;

class DispatchQueue {
public:
    virtual ~DispatchQueue() = default;
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    const std::string& label() const { return label_; }
    virtual bool isSerial() const = 0;
    // Queue the block; it runs even if the caller drops its last reference to the queue.
    virtual void async(dispatch_block_t block) = 0;
    // Run the block on the queue and wait for it. Called from the queue itself it runs inline
    // (where the platform would deadlock).
    virtual void sync(const dispatch_block_t& block) = 0;
    // True when the calling thread is running a block of this queue.
    virtual bool isCurrent() const = 0;

protected:
    explicit DispatchQueue(std::string label) : label_(std::move(label)) {}

private:
    std::string label_;
};
using dispatch_queue_t = std::shared_ptr<DispatchQueue>;

dispatch_queue_t dispatch_queue_create(const std::string& label, DispatchQueueAttr attr = DISPATCH_QUEUE_SERIAL);
dispatch_queue_t dispatch_get_main_queue();
dispatch_queue_t dispatch_get_global_queue(long priority = DISPATCH_QUEUE_PRIORITY_DEFAULT, unsigned long flags = 0);
void dispatch_async(const dispatch_queue_t& queue, dispatch_block_t block);
void dispatch_sync(const dispatch_queue_t& queue, const dispatch_block_t& block);
void dispatch_after(dispatch_time_t when, const dispatch_queue_t& queue, dispatch_block_t block);
// Label of the queue running the calling thread, or "" when none.
std::string dispatch_current_queue_label();
// Waits until every block queued on the main queue before this call has run (for tests and tools).
void dispatch_main_queue_drain();

// ---- semaphores ----
class DispatchSemaphore {
public:
    explicit DispatchSemaphore(long value);
    // 0 when taken, non-zero when the timeout passed first.
    long wait(dispatch_time_t timeout);
    // Non-zero when a waiter was woken.
    long signal();

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    long value_;
    long waiters_ = 0;
};
using dispatch_semaphore_t = std::shared_ptr<DispatchSemaphore>;
dispatch_semaphore_t dispatch_semaphore_create(long value);
long dispatch_semaphore_wait(const dispatch_semaphore_t& sem, dispatch_time_t timeout);
long dispatch_semaphore_signal(const dispatch_semaphore_t& sem);

// ---- groups ----
class DispatchGroup {
public:
    DispatchGroup();
    void enter();
    void leave();
    long wait(dispatch_time_t timeout);
    void notify(const dispatch_queue_t& queue, dispatch_block_t block);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};
using dispatch_group_t = std::shared_ptr<DispatchGroup>;
dispatch_group_t dispatch_group_create();
void dispatch_group_enter(const dispatch_group_t& group);
void dispatch_group_leave(const dispatch_group_t& group);
void dispatch_group_async(const dispatch_group_t& group, const dispatch_queue_t& queue, dispatch_block_t block);
long dispatch_group_wait(const dispatch_group_t& group, dispatch_time_t timeout);
void dispatch_group_notify(const dispatch_group_t& group, const dispatch_queue_t& queue, dispatch_block_t block);

// ---- once ----
// A once token that a singleton's destoryInstance can reset so that the next access builds anew.
class dispatch_once_t {
public:
    void reset();
    bool done() const { return done_.load(std::memory_order_acquire); }

private:
    friend void dispatch_once(dispatch_once_t& token, const dispatch_block_t& block);
    std::mutex mutex_;
    std::atomic<bool> done_{false};
};
void dispatch_once(dispatch_once_t& token, const dispatch_block_t& block);

// ---- timer sources ----
// Created suspended. set_timer arms it (start, interval, leeway); resume lets it fire on its queue.
// Re-arming or cancelling from inside the event handler is safe. Firings that come while the
// handler is still queued are merged, as on the platform. The source stops firing once cancelled
// or once its last reference is dropped.
class DispatchSource : public std::enable_shared_from_this<DispatchSource> {
public:
    struct Key {  // only makeTimer can construct
    private:
        friend class DispatchSource;
        Key() = default;
    };
    DispatchSource(dispatch_queue_t queue, Key);
    static std::shared_ptr<DispatchSource> makeTimer(dispatch_queue_t queue);
    ~DispatchSource();

    void setTimer(dispatch_time_t start, uint64_t interval_ns, uint64_t leeway_ns);
    void setEventHandler(dispatch_block_t handler);
    void setCancelHandler(dispatch_block_t handler);
    void resume();
    void suspend();
    void cancel();
    bool isCancelled() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};
using dispatch_source_t = std::shared_ptr<DispatchSource>;
inline constexpr uint64_t DISPATCH_TIMER_ONESHOT = ~0ull;  // interval value for a single firing

dispatch_source_t dispatch_source_create_timer(const dispatch_queue_t& queue);
void dispatch_source_set_timer(const dispatch_source_t& source, dispatch_time_t start, uint64_t interval_ns,
                               uint64_t leeway_ns);
void dispatch_source_set_event_handler(const dispatch_source_t& source, dispatch_block_t handler);
void dispatch_source_set_cancel_handler(const dispatch_source_t& source, dispatch_block_t handler);
void dispatch_resume(const dispatch_source_t& source);
void dispatch_suspend(const dispatch_source_t& source);
void dispatch_source_cancel(const dispatch_source_t& source);
long dispatch_source_testcancel(const dispatch_source_t& source);
