/*
 * Implements dispatch queues, timers, semaphores, groups and once tokens on plain threads.
 * Concurrent queues push their blocks onto one shared GlobalPool whose threads grow with demand,
 * while each serial queue owns a thread that drains its own FIFO. Both kinds mark the running
 * thread with the queue's identity in thread-locals, which isCurrent and the label lookup read. A
 * single Scheduler thread keeps timed actions in due order and, when one is due, only enqueues it
 * on a queue; dispatch_after and timer sources reach their blocks this way. Timer sources tag
 * scheduler entries with a generation number, so resetting, cancelling or destroying a source
 * turns entries already pending into no-ops.
 */
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Dispatch/DispatchApply.h"
#include "Platform/CoreFoundation/Immortal.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>
#include <vector>

namespace {

void setThreadName(const std::string& label) {
    // Linux thread names are at most 15 characters.
    // The reverse-DNS prefix says nothing in a 15-character name: keep the role.
    std::string name = label.empty() ? std::string("dispatch") : label;
    // The longer prefix is listed before the shorter one it starts with, so the longer is
    // stripped. A label equal to a prefix keeps it, because the size test is strict.
    for (const char* prefix : {"com.zembrix.trv.", "com.zembrix.", "com.apple."}) {
        std::string p(prefix);
        if (name.size() > p.size() && name.compare(0, p.size(), p) == 0) {
            name.erase(0, p.size());
            break;
        }
    }
    // For example, "decoder.video.frames" (20 characters, no prefix) becomes "decoder.video.f".
    if (name.size() > 15) name.resize(15);
    pthread_setname_np(pthread_self(), name.c_str());
}

// Time values are nanoseconds since the steady clock's epoch, the same base
// dispatch_monotonic_now_ns uses, so they convert directly.
std::chrono::steady_clock::time_point toTimePoint(dispatch_time_t t) {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(t));
}

// Identity of the queue the current thread is working for.
thread_local const void* tlsCurrentQueue = nullptr;
// For serial queues the identity is the SerialState address, for concurrent queues the queue
// object itself.
thread_local const std::string* tlsCurrentLabel = nullptr;

// Sets both thread-locals for its lifetime and restores the previous pair, so a sync block run
// inline from inside another queue leaves that outer queue current afterwards.
struct CurrentQueueScope {
    const void* savedQueue;
    const std::string* savedLabel;
    CurrentQueueScope(const void* q, const std::string* label) : savedQueue(tlsCurrentQueue), savedLabel(tlsCurrentLabel) {
        tlsCurrentQueue = q;
        tlsCurrentLabel = label;
    }
    ~CurrentQueueScope() {
        tlsCurrentQueue = savedQueue;
        tlsCurrentLabel = savedLabel;
    }
};

// ---------------------------------------------------------------- global pool
// Grows by one thread whenever work arrives and fewer threads are idle than tasks wait (threads
// blocked in a semaphore or a sync call count as busy), so blocking work never starves the pool.
class GlobalPool {
public:
    void submit(dispatch_block_t block) {
        std::unique_lock lock(mutex_);
        tasks_.push_back(std::move(block));
        // Each waiting task needs a thread of its own: an idle thread woken for an earlier task
        // still counts as idle until it runs, and several tasks queued at once (a frame's bands)
        // would otherwise all wait for it.
        if (idle_ < static_cast<int>(tasks_.size())) {
            // For example, three tasks queued while one thread is idle: the first only notifies,
            // and the next two each start a thread, because the idle count stays 1 until the woken
            // thread takes its task.
            ++threads_;
            std::thread([this] { run(); }).detach();
        } else {
            cond_.notify_one();
        }
    }

private:
    // A thread counts itself idle only while waiting. After ten seconds without work it exits if
    // more than kKeepThreads threads exist, so once four are running the pool never shrinks below
    // four.
    void run() {
        setThreadName("dispatch.global");
        std::unique_lock lock(mutex_);
        for (;;) {
            while (tasks_.empty()) {
                ++idle_;
                // The predicate makes woke true whenever a task is waiting, even at the timeout,
                // so a thread with work to take never exits.
                bool woke = cond_.wait_for(lock, std::chrono::seconds(10), [this] { return !tasks_.empty(); });
                --idle_;
                if (!woke && threads_ > kKeepThreads) {
                    --threads_;
                    return;
                }
            }
            dispatch_block_t block = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            block();
            // Drops the block's captures before relocking, so their destructors run outside mutex_
            // and may submit more work.
            block = nullptr;
            lock.lock();
        }
    }

    static constexpr int kKeepThreads = 4;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<dispatch_block_t> tasks_;
    int idle_ = 0;
    int threads_ = 0;
};

GlobalPool& globalPool() {
    static Immortal<GlobalPool> pool;
    return *pool.get();
}

// ---------------------------------------------------------------- scheduler
// One thread that fires timed actions (dispatch_after, timer sources) at their due time.
class Scheduler {
public:
    // The timer thread starts on the first scheduler() call and is detached.
    Scheduler() {
        std::thread([this] { run(); }).detach();
    }
    void add(dispatch_time_t when, dispatch_block_t action) {
        std::lock_guard lock(mutex_);
        // The run loop sleeps until the earliest entry, so it needs waking only when the new entry
        // is due sooner.
        bool earliest = entries_.empty() || when < entries_.begin()->first;
        // Equal due times are all kept; a new one goes after existing entries with the same time,
        // so they fire in the order added.
        entries_.emplace(when, std::move(action));
        if (earliest) cond_.notify_one();
    }

private:
    void run() {
        setThreadName("dispatch.timer");
        std::unique_lock lock(mutex_);
        for (;;) {
            if (entries_.empty()) {
                cond_.wait(lock);
                continue;
            }
            auto due = entries_.begin()->first;
            // After any wake, whether spurious, timed out or for a newer earlier entry, the loop
            // rereads the earliest entry instead of assuming it is due.
            if (dispatch_monotonic_now_ns() < due) {
                cond_.wait_until(lock, toTimePoint(due));
                continue;
            }
            dispatch_block_t action = std::move(entries_.begin()->second);
            entries_.erase(entries_.begin());
            // Actions run unlocked on this one thread, so they may add entries, but a slow action
            // delays every later one.
            lock.unlock();
            action();
            action = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cond_;
    std::multimap<dispatch_time_t, dispatch_block_t> entries_;
};

Scheduler& scheduler() {
    static Immortal<Scheduler> s;
    return *s.get();
}

// ---------------------------------------------------------------- serial queue
struct SerialState {
    std::string label;
    std::mutex mutex;
    std::condition_variable cond;
    std::deque<dispatch_block_t> tasks;
    bool closing = false;
    std::thread::id worker;
};

void serialRun(std::shared_ptr<SerialState> st) {
    setThreadName(st->label);
    CurrentQueueScope scope(st.get(), &st->label);
    std::unique_lock lock(st->mutex);
    for (;;) {
        st->cond.wait(lock, [&] { return !st->tasks.empty() || st->closing; });
        // Returns only when closing and the deque is empty, so blocks queued before destruction
        // still run, in order.
        if (st->tasks.empty()) return;  // closing and drained
        dispatch_block_t block = std::move(st->tasks.front());
        st->tasks.pop_front();
        lock.unlock();
        block();
        block = nullptr;  // captured objects die on the queue, outside the lock
        lock.lock();
    }
}

class SerialQueue final : public DispatchQueue {
public:
    // The base class receives label before the body moves the string into the shared state.
    explicit SerialQueue(std::string label) : DispatchQueue(label), st_(std::make_shared<SerialState>()) {
        st_->label = std::move(label);
        thread_ = std::thread(serialRun, st_);
        st_->worker = thread_.get_id();
    }
    ~SerialQueue() override {
        {
            std::lock_guard lock(st_->mutex);
            st_->closing = true;
        }
        st_->cond.notify_all();
        // Blocks already queued still run; the last reference may be dropped by the queue itself.
        if (std::this_thread::get_id() == thread_.get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
    bool isSerial() const override { return true; }
    void async(dispatch_block_t block) override {
        if (!block) return;
        {
            std::lock_guard lock(st_->mutex);
            st_->tasks.push_back(std::move(block));
        }
        st_->cond.notify_one();
    }
    void sync(const dispatch_block_t& block) override {
        if (!block) return;
        // A sync onto the queue from its own thread runs inline, because waiting for the worker
        // would mean waiting on itself.
        if (isCurrent()) {
            block();
            return;
        }
        std::mutex m;
        std::condition_variable c;
        bool done = false;
        // The block captures locals by reference, which holds because this call does not return
        // until done is set.
        async([&] {
            block();
            std::lock_guard lock(m);
            done = true;
            // Notifying while m is held keeps the waiter from returning and destroying c before
            // notify_one finishes.
            c.notify_one();
        });
        std::unique_lock lock(m);
        c.wait(lock, [&] { return done; });
    }
    bool isCurrent() const override { return tlsCurrentQueue == st_.get(); }

private:
    std::shared_ptr<SerialState> st_;
    std::thread thread_;
};

// ---------------------------------------------------------------- concurrent queue
class ConcurrentQueue final : public DispatchQueue {
public:
    explicit ConcurrentQueue(std::string label) : DispatchQueue(std::move(label)) {}
    bool isSerial() const override { return false; }
    void async(dispatch_block_t block) override {
        if (!block) return;
        // The label travels as a shared copy and the queue address only as an identity, so a
        // pooled block never dereferences the queue when it runs.
        auto labelCopy = std::make_shared<std::string>(label());
        const void* id = this;
        globalPool().submit([block = std::move(block), labelCopy, id] {
            CurrentQueueScope scope(id, labelCopy.get());
            block();
        });
    }
    void sync(const dispatch_block_t& block) override {
        if (!block) return;
        // Runs on the caller's thread with this queue marked current; nothing is handed to the
        // pool.
        CurrentQueueScope scope(this, &label());
        block();
    }
    bool isCurrent() const override { return tlsCurrentQueue == this; }
};

}  // namespace

// ---------------------------------------------------------------- time
uint64_t dispatch_monotonic_now_ns() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta_ns) {
    if (when == DISPATCH_TIME_FOREVER) return DISPATCH_TIME_FOREVER;
    uint64_t base = when == DISPATCH_TIME_NOW ? dispatch_monotonic_now_ns() : when;
    if (delta_ns < 0) {
        // Negating delta_ns + 1 avoids overflow for the most negative int64. With base 1000, delta
        // -300 gives d 300 and 700, while delta -2000 clamps to 1.
        uint64_t d = static_cast<uint64_t>(-(delta_ns + 1)) + 1;
        return d >= base ? 1 : base - d;
    }
    uint64_t d = static_cast<uint64_t>(delta_ns);
    // Sums that would reach DISPATCH_TIME_FOREVER saturate to it, so a huge delay means never
    // rather than a wrapped-around small time.
    if (base > DISPATCH_TIME_FOREVER - 1 - d) return DISPATCH_TIME_FOREVER;
    return base + d;
}

// ---------------------------------------------------------------- queues
dispatch_queue_t dispatch_queue_create(const std::string& label, DispatchQueueAttr attr) {
    // Any attribute other than DISPATCH_QUEUE_CONCURRENT gives a serial queue.
    if (attr == DISPATCH_QUEUE_CONCURRENT) return std::make_shared<ConcurrentQueue>(label);
    return std::make_shared<SerialQueue>(label);
}

dispatch_queue_t dispatch_get_main_queue() {
    // A serial queue with its own worker thread, not the process's initial thread; blocks sent
    // here run on that worker.
    static Immortal<dispatch_queue_t> q(std::make_shared<SerialQueue>("com.apple.main-thread"));
    return *q.get();
}

dispatch_queue_t dispatch_get_global_queue(long priority, unsigned long) {
    static Immortal<dispatch_queue_t> high(std::make_shared<ConcurrentQueue>("com.apple.root.user-initiated-qos"));
    static Immortal<dispatch_queue_t> def(std::make_shared<ConcurrentQueue>("com.apple.root.default-qos"));
    static Immortal<dispatch_queue_t> low(std::make_shared<ConcurrentQueue>("com.apple.root.utility-qos"));
    static Immortal<dispatch_queue_t> bg(std::make_shared<ConcurrentQueue>("com.apple.root.background-qos"));
    // Priorities at or above HIGH share one queue and BACKGROUND has its own; other negatives go
    // to the utility queue and everything else to default. All four feed the same global pool and
    // differ only in label, and the flags argument is ignored.
    if (priority >= DISPATCH_QUEUE_PRIORITY_HIGH) return *high.get();
    if (priority == DISPATCH_QUEUE_PRIORITY_BACKGROUND) return *bg.get();
    if (priority < 0) return *low.get();
    return *def.get();
}

void dispatch_async(const dispatch_queue_t& queue, dispatch_block_t block) {
    if (queue) queue->async(std::move(block));
}

void dispatch_sync(const dispatch_queue_t& queue, const dispatch_block_t& block) {
    if (queue) queue->sync(block);
}

void dispatch_after(dispatch_time_t when, const dispatch_queue_t& queue, dispatch_block_t block) {
    if (!queue || !block || when == DISPATCH_TIME_FOREVER) return;
    // The scheduled action only enqueues the block, so the block runs on queue and not on the
    // timer thread. The action captures queue, which keeps it alive until then.
    scheduler().add(when == DISPATCH_TIME_NOW ? dispatch_monotonic_now_ns() : when,
                    [queue, block = std::move(block)]() mutable { queue->async(std::move(block)); });
}

std::string dispatch_current_queue_label() {
    // Empty when the thread is not running a block for any queue.
    return tlsCurrentLabel ? *tlsCurrentLabel : std::string();
}

void dispatch_main_queue_drain() {
    auto main = dispatch_get_main_queue();
    if (main->isCurrent()) return;
    // An empty sync returns once every block queued earlier on the main queue has run; called from
    // the main queue itself, it returns at once.
    main->sync([] {});
}

// ---------------------------------------------------------------- semaphores
DispatchSemaphore::DispatchSemaphore(long value) : value_(value) {}

long DispatchSemaphore::wait(dispatch_time_t timeout) {
    std::unique_lock lock(mutex_);
    // 0 means a unit was taken and 1 a timeout; NOW never blocks.
    if (value_ > 0) {
        --value_;
        return 0;
    }
    if (timeout == DISPATCH_TIME_NOW) return 1;
    // waiters_ lets signal report whether it woke anyone. The predicate makes a woken waiter
    // recheck value_, so if another caller took the unit first it sleeps again.
    ++waiters_;
    bool ok;
    if (timeout == DISPATCH_TIME_FOREVER) {
        cond_.wait(lock, [&] { return value_ > 0; });
        ok = true;
    } else {
        ok = cond_.wait_until(lock, toTimePoint(timeout), [&] { return value_ > 0; });
    }
    --waiters_;
    if (!ok) return 1;
    --value_;
    return 0;
}

long DispatchSemaphore::signal() {
    std::lock_guard lock(mutex_);
    ++value_;
    // The unit is added either way; 1 tells the caller a waiter was notified.
    if (waiters_ > 0) {
        cond_.notify_one();
        return 1;
    }
    return 0;
}

dispatch_semaphore_t dispatch_semaphore_create(long value) {
    // A negative start value gives no semaphore; with a null one, wait reports a timeout and
    // signal returns 0.
    if (value < 0) return nullptr;
    return std::make_shared<DispatchSemaphore>(value);
}
long dispatch_semaphore_wait(const dispatch_semaphore_t& sem, dispatch_time_t timeout) {
    return sem ? sem->wait(timeout) : 1;
}
long dispatch_semaphore_signal(const dispatch_semaphore_t& sem) { return sem ? sem->signal() : 0; }

// ---------------------------------------------------------------- apply
namespace {

// Shared with the helpers, which may start after the call has returned: they touch the block
// only through an iteration they claimed, and the caller waits for every claimed one.
struct ApplyState {
    size_t iterations = 0;
    // Points at the caller's function and is dereferenced only for an index below iterations. It
    // stays valid because the caller waits until every one of them has finished.
    const std::function<void(size_t)>* block = nullptr;
    std::atomic<size_t> next{0};
    std::atomic<size_t> finished{0};
    std::mutex mutex;
    std::condition_variable allFinished;

    void work() {
        // Each fetch_add claims one index. A helper that starts after all indices are claimed gets
        // one at or past iterations and returns without touching block.
        for (size_t i = next.fetch_add(1); i < iterations; i = next.fetch_add(1)) {
            (*block)(i);
            // Only the thread finishing the last iteration notifies, and it does so under mutex,
            // so the caller cannot miss it between checking the count and waiting.
            if (finished.fetch_add(1) + 1 == iterations) {
                std::lock_guard lock(mutex);
                allFinished.notify_all();
            }
        }
    }
};

}  // namespace

void dispatch_apply(size_t iterations, const dispatch_queue_t& queue, const std::function<void(size_t)>& block) {
    if (iterations == 0 || !block) return;
    // The calling thread does work too, so helpers is one fewer than the threads used. With 8
    // cores, 100 iterations use 7 helpers plus the caller and 3 iterations use 2 helpers. A serial
    // or null queue, a single core or a single iteration runs everything inline, in order.
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t helpers = queue && !queue->isSerial() ? std::min(iterations, cores) - 1 : 0;
    if (helpers == 0) {
        for (size_t i = 0; i < iterations; ++i) block(i);
        return;
    }
    // Each helper block holds the state through shared_ptr, so a helper that runs after the call
    // has returned still finds it alive.
    auto state = std::make_shared<ApplyState>();
    state->iterations = iterations;
    state->block = &block;
    for (size_t i = 0; i < helpers; ++i) queue->async([state] { state->work(); });
    state->work();
    std::unique_lock lock(state->mutex);
    state->allFinished.wait(lock, [&] { return state->finished.load() == iterations; });
}

// ---------------------------------------------------------------- groups
struct DispatchGroup::Impl {
    // count is enters minus leaves, and notifies holds the blocks waiting for it to reach zero.
    std::mutex mutex;
    std::condition_variable cond;
    long count = 0;
    std::vector<std::pair<dispatch_queue_t, dispatch_block_t>> notifies;
};

DispatchGroup::DispatchGroup() : impl_(std::make_shared<Impl>()) {}

void DispatchGroup::enter() {
    std::lock_guard lock(impl_->mutex);
    ++impl_->count;
}

void DispatchGroup::leave() {
    std::vector<std::pair<dispatch_queue_t, dispatch_block_t>> fire;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->count <= 0) return;  // unbalanced leave: ignore rather than corrupt the count
        if (--impl_->count == 0) {
            // The notify list is taken under the lock but queued after unlocking, so a notify
            // block may re-enter the group.
            fire.swap(impl_->notifies);
            impl_->cond.notify_all();
        }
    }
    for (auto& [q, b] : fire) q->async(std::move(b));
}

long DispatchGroup::wait(dispatch_time_t timeout) {
    std::unique_lock lock(impl_->mutex);
    // Returns 0 when the count is or becomes zero and 1 on timeout; NOW only tests.
    if (impl_->count == 0) return 0;
    if (timeout == DISPATCH_TIME_NOW) return 1;
    if (timeout == DISPATCH_TIME_FOREVER) {
        impl_->cond.wait(lock, [&] { return impl_->count == 0; });
        return 0;
    }
    return impl_->cond.wait_until(lock, toTimePoint(timeout), [&] { return impl_->count == 0; }) ? 0 : 1;
}

void DispatchGroup::notify(const dispatch_queue_t& queue, dispatch_block_t block) {
    if (!queue || !block) return;
    {
        std::lock_guard lock(impl_->mutex);
        // If the count is already zero, the block is queued at once instead of stored.
        if (impl_->count > 0) {
            impl_->notifies.emplace_back(queue, std::move(block));
            return;
        }
    }
    queue->async(std::move(block));
}

dispatch_group_t dispatch_group_create() { return std::make_shared<DispatchGroup>(); }
void dispatch_group_enter(const dispatch_group_t& g) { if (g) g->enter(); }
void dispatch_group_leave(const dispatch_group_t& g) { if (g) g->leave(); }
void dispatch_group_async(const dispatch_group_t& g, const dispatch_queue_t& q, dispatch_block_t block) {
    if (!g || !q) return;
    // Entering before queueing means a wait or notify right after this call already sees the work.
    // leave runs even for a null block, keeping the count balanced, and the captured g keeps the
    // group alive.
    g->enter();
    q->async([g, block = std::move(block)] {
        if (block) block();
        g->leave();
    });
}
long dispatch_group_wait(const dispatch_group_t& g, dispatch_time_t timeout) { return g ? g->wait(timeout) : 0; }
void dispatch_group_notify(const dispatch_group_t& g, const dispatch_queue_t& q, dispatch_block_t block) {
    if (g) g->notify(q, std::move(block));
}

// ---------------------------------------------------------------- once
void dispatch_once_t::reset() {
    // Taking the mutex waits for a block running under dispatch_once to finish before the token is
    // cleared for another run.
    std::lock_guard lock(mutex_);
    done_.store(false, std::memory_order_release);
}

void dispatch_once(dispatch_once_t& token, const dispatch_block_t& block) {
    // The acquire load pairs with the release store below, so a caller that sees done also sees
    // what the block wrote. The second check under the lock stops racing callers from running it
    // twice.
    if (token.done_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(token.mutex_);
    if (token.done_.load(std::memory_order_relaxed)) return;
    if (block) block();
    token.done_.store(true, std::memory_order_release);
}

// ---------------------------------------------------------------- timer sources
struct DispatchSource::Impl : std::enable_shared_from_this<DispatchSource::Impl> {
    // All timer state, guarded by mutex. Queued handler runs share it and scheduler entries point
    // at it weakly, so it can outlive its DispatchSource.
    std::mutex mutex;
    dispatch_queue_t queue;
    dispatch_block_t handler;
    dispatch_block_t cancelHandler;
    // Bumped by setTimer, cancel and the destructor; a scheduler entry acts only if it carries the
    // current value.
    uint64_t generation = 0;
    dispatch_time_t nextFire = 0;
    uint64_t interval = DISPATCH_TIMER_ONESHOT;
    int suspendCount = 1;  // created suspended
    bool armed = false;
    bool scheduled = false;
    bool cancelled = false;
    // True from queuing a handler run until that run starts, so firings in between do not queue a
    // second one.
    bool handlerQueued = false;

    // Caller holds the mutex.
    void scheduleLocked() {
        // At most one scheduler entry is outstanding at a time. Its weak pointer turns it into a
        // no-op once the Impl is freed.
        if (!armed || cancelled || suspendCount > 0 || scheduled) return;
        scheduled = true;
        uint64_t gen = generation;
        std::weak_ptr<Impl> weak = shared_from_this();
        scheduler().add(nextFire, [weak, gen] {
            if (auto self = weak.lock()) self->fire(gen);
        });
    }

    void fire(uint64_t gen) {
        std::lock_guard lock(mutex);
        if (gen != generation) return;
        scheduled = false;
        // A firing while suspended is dropped, but scheduled is cleared first, so resume schedules
        // the stored nextFire again, which is due at once if it has passed.
        if (cancelled || suspendCount > 0) return;
        if (!handlerQueued) {
            handlerQueued = true;
            auto self = shared_from_this();
            queue->async([self] { self->runHandler(); });
        }
        if (interval == DISPATCH_TIMER_ONESHOT) {
            armed = false;
            return;
        }
        uint64_t now = dispatch_monotonic_now_ns();
        // For example, with a 10 ms interval, nextFire at 100 ms and a late firing at 135 ms: 110
        // has already passed, so the next firing is set for 145 ms.
        nextFire = dispatch_time(nextFire, static_cast<int64_t>(interval));
        if (nextFire < now) nextFire = dispatch_time(now, static_cast<int64_t>(interval));  // merge missed firings
        scheduleLocked();
    }

    // Clears handlerQueued first so the next firing can queue another run. The handler is copied
    // under the lock and called outside it, so it may call back into the source without blocking
    // on mutex.
    void runHandler() {
        dispatch_block_t h;
        {
            std::lock_guard lock(mutex);
            handlerQueued = false;
            if (cancelled) return;
            h = handler;
        }
        if (h) h();
    }
};

// make_shared is needed here because scheduleLocked and fire call shared_from_this.
DispatchSource::DispatchSource(dispatch_queue_t queue, Key) : impl_(std::make_shared<Impl>()) {
    impl_->queue = std::move(queue);
}

DispatchSource::~DispatchSource() {
    std::lock_guard lock(impl_->mutex);
    ++impl_->generation;  // pending scheduler entries become no-ops
    // A handler run already queued now returns without calling the handler; the cancel handler is
    // not run here.
    impl_->cancelled = true;
}

std::shared_ptr<DispatchSource> DispatchSource::makeTimer(dispatch_queue_t queue) {
    // A null queue gives no source.
    if (!queue) return nullptr;
    return std::make_shared<DispatchSource>(std::move(queue), Key{});
}

void DispatchSource::setTimer(dispatch_time_t start, uint64_t interval_ns, uint64_t) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->cancelled) return;
    // Bumping the generation and clearing scheduled voids any earlier entry, so only the new start
    // time is pending.
    ++impl_->generation;
    impl_->scheduled = false;
    impl_->nextFire = start == DISPATCH_TIME_NOW ? dispatch_monotonic_now_ns() : start;
    // An interval of 0 becomes 1 ns; the leeway argument is ignored.
    impl_->interval = interval_ns == 0 ? 1 : interval_ns;
    // Starting at FOREVER leaves the timer disarmed until another setTimer.
    impl_->armed = start != DISPATCH_TIME_FOREVER;
    impl_->scheduleLocked();
}

void DispatchSource::setEventHandler(dispatch_block_t handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::move(handler);
}

void DispatchSource::setCancelHandler(dispatch_block_t handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->cancelHandler = std::move(handler);
}

void DispatchSource::resume() {
    std::lock_guard lock(impl_->mutex);
    // Extra resumes do not push the count below zero. Scheduling happens only once the count is
    // zero and the timer is armed.
    if (impl_->suspendCount > 0) --impl_->suspendCount;
    impl_->scheduleLocked();
}

void DispatchSource::suspend() {
    std::lock_guard lock(impl_->mutex);
    // An entry already with the scheduler is not withdrawn; fire sees suspendCount and drops the
    // firing.
    ++impl_->suspendCount;
}

void DispatchSource::cancel() {
    dispatch_block_t cancelHandler;
    {
        std::lock_guard lock(impl_->mutex);
        // Cancel acts once. The cancel handler is queued on the source's queue after the lock is
        // released.
        if (impl_->cancelled) return;
        impl_->cancelled = true;
        ++impl_->generation;
        impl_->handler = nullptr;  // release what the handler captured
        cancelHandler = std::move(impl_->cancelHandler);
        impl_->cancelHandler = nullptr;
    }
    if (cancelHandler) impl_->queue->async(std::move(cancelHandler));
}

bool DispatchSource::isCancelled() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->cancelled;
}

dispatch_source_t dispatch_source_create_timer(const dispatch_queue_t& queue) { return DispatchSource::makeTimer(queue); }
void dispatch_source_set_timer(const dispatch_source_t& s, dispatch_time_t start, uint64_t interval_ns, uint64_t leeway_ns) {
    if (s) s->setTimer(start, interval_ns, leeway_ns);
}
void dispatch_source_set_event_handler(const dispatch_source_t& s, dispatch_block_t h) { if (s) s->setEventHandler(std::move(h)); }
void dispatch_source_set_cancel_handler(const dispatch_source_t& s, dispatch_block_t h) { if (s) s->setCancelHandler(std::move(h)); }
void dispatch_resume(const dispatch_source_t& s) { if (s) s->resume(); }
void dispatch_suspend(const dispatch_source_t& s) { if (s) s->suspend(); }
void dispatch_source_cancel(const dispatch_source_t& s) { if (s) s->cancel(); }
// 1 when cancelled; 0 otherwise or for a null source.
long dispatch_source_testcancel(const dispatch_source_t& s) { return s && s->isCancelled() ? 1 : 0; }
