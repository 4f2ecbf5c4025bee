/*
 * Checks a repeating timer wrapper: it fires once right after creation, then only once per
 * interval, fires again at once when re-armed, and stays stopped after invalidate. A shared
 * FireLog records the time of each handler call and the label of the queue it ran on, under a
 * mutex. It wakes waiters through a condition variable, so the test thread can block until a given
 * number of calls has happened or a timeout passes. Handlers run on the timer's queue while
 * assertions run on the test thread, so every read of the log takes the lock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "QZCommon/QZTimer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Firing times of a handler, awaited by count.
class FireLog {
public:
    // Records the call and wakes every waiter. It returns the new count, so a handler can act on
    // its own n-th call, counting from 1.
    size_t fire() {
        std::lock_guard<std::mutex> lock(mutex_);
        times_.push_back(Clock::now());
        labels_.push_back(dispatch_current_queue_label());
        cond_.notify_all();
        return times_.size();
    }
    // Returns false if fewer than count calls arrive within timeout. The predicate form also
    // counts calls made before the wait began and ignores spurious wake-ups.
    bool waitFor(size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, timeout, [&] { return times_.size() >= count; });
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return times_.size();
    }
    // at and label throw std::out_of_range for an index not yet recorded, so the tests wait for
    // enough calls before reading one.
    Clock::time_point at(size_t i) {
        std::lock_guard<std::mutex> lock(mutex_);
        return times_.at(i);
    }
    std::string label(size_t i) {
        std::lock_guard<std::mutex> lock(mutex_);
        return labels_.at(i);
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<Clock::time_point> times_;
    std::vector<std::string> labels_;
};

// With a 10000 ms interval, only the start event may come in the first 300 ms. resetTime(300) must
// then bring an event within 250 ms of the re-arm, followed by events at least 280 ms apart, which
// leaves 20 ms of slack per interval.
TEST(QZTimer, FiresAtOnceThenPerIntervalAndAgainAtOnceWhenReArmed) {
    auto log = std::make_shared<FireLog>();
    auto timer = QZTimer::repeatingTimerWithTimeInterval(10000, [log] { log->fire(); });
    ASSERT_TRUE(log->waitFor(1, 3s)) << "no event at start";
    EXPECT_EQ(log->label(0), "com.zembrix.timer");
    EXPECT_TRUE(timer->isFire());
    EXPECT_FALSE(log->waitFor(2, 300ms)) << "fired before its 10 s interval";

    auto rearmed = Clock::now();
    timer->resetTime(300);
    ASSERT_TRUE(log->waitFor(2, 3s));
    EXPECT_LT(log->at(1) - rearmed, 250ms) << "no event at once after the re-arm";
    ASSERT_TRUE(log->waitFor(4, 5s));
    EXPECT_GE(log->at(2) - log->at(1), 280ms);
    EXPECT_GE(log->at(3) - log->at(2), 280ms);
    // Stops the source before the test body returns, so no further events reach the log.
    timer->invalidate();
}

// The handler needs its own timer, which exists only after the factory returns. It reads a weak
// pointer from a shared future that the test fulfils right after creation, and the first call
// blocks in get until then. Call 1 re-arms to 10 ms; call 5 invalidates twice from inside the
// handler, and the test must neither deadlock nor see more events.
TEST(QZTimer, HandlerReArmsAndCancelsItsOwnTimerWithoutDeadlock) {
    auto log = std::make_shared<FireLog>();
    std::promise<std::weak_ptr<QZTimer>> self;
    std::shared_future<std::weak_ptr<QZTimer>> selfFuture = self.get_future().share();
    auto timer = QZTimer::repeatingTimerWithTimeInterval(10000, [log, selfFuture] {
        size_t n = log->fire();
        // lock() yields null once the test has dropped the timer; the handler then only logs.
        auto t = selfFuture.get().lock();
        if (!t) return;
        if (n == 1) t->resetTime(10);  // only the re-arm brings further events
        if (n == 5) {
            t->invalidate();
            t->invalidate();
        }
    });
    self.set_value(timer);
    ASSERT_TRUE(log->waitFor(5, 5s)) << "re-arm from inside the handler failed; events: " << log->count();
    // After the invalidate on call 5, no sixth call may come within 150 ms, about fifteen 10 ms
    // intervals.
    EXPECT_FALSE(log->waitFor(6, 150ms)) << "fired after invalidate";
    EXPECT_TRUE(dispatch_source_testcancel(timer->source()));
    timer->resetTime(10);  // on a cancelled timer: nothing
    EXPECT_FALSE(log->waitFor(6, 100ms));
}

// The handler holds the only strong reference, kept in a shared holder. On the third call it moves
// that reference out under the mutex and drops it after unlocking, so the timer is destroyed from
// inside its own handler. The lock taken around creation makes a first handler call wait until the
// holder is filled.
TEST(QZTimer, LastReferenceDroppedInsideTheHandlerStopsIt) {
    auto log = std::make_shared<FireLog>();
    auto mutex = std::make_shared<std::mutex>();
    auto holder = std::make_shared<std::shared_ptr<QZTimer>>();
    {
        std::lock_guard<std::mutex> lock(*mutex);
        *holder = QZTimer::repeatingTimerWithTimeInterval(5, [log, mutex, holder] {
            std::shared_ptr<QZTimer> last;
            {
                std::lock_guard<std::mutex> lock(*mutex);
                // Moving the reference out, rather than resetting it here, keeps the destruction
                // outside the critical section.
                if (log->fire() == 3) last = std::move(*holder);
            }
            last.reset();  // destroys the timer on its own queue
        });
    }
    ASSERT_TRUE(log->waitFor(3, 5s));
    // A fourth call would mean destroying the timer left its source running.
    EXPECT_FALSE(log->waitFor(4, 100ms));
}

// Each of twenty rounds races fifty re-arms against one invalidate on a 1 ms timer. Whatever the
// interleaving, the source must end cancelled, and at most one more event may arrive after the
// joins, since seen + 2 must not be reached.
TEST(QZTimer, ConcurrentReArmAndInvalidateEndCancelled) {
    for (int round = 0; round < 20; ++round) {
        auto log = std::make_shared<FireLog>();
        auto timer = QZTimer::repeatingTimerWithTimeInterval(1, [log] { log->fire(); });
        std::thread rearm([timer] {
            for (int i = 0; i < 50; ++i) timer->resetTime(1);
        });
        std::thread cancel([timer] {
            // Yielding lets the re-arm loop get ahead in some rounds, which varies the order from
            // round to round.
            std::this_thread::yield();
            timer->invalidate();
        });
        rearm.join();
        cancel.join();
        EXPECT_TRUE(dispatch_source_testcancel(timer->source()));
        EXPECT_TRUE(timer->isFire());
        size_t seen = log->count();
        EXPECT_FALSE(log->waitFor(seen + 2, 20ms)) << "round " << round;
    }
}

}  // namespace
