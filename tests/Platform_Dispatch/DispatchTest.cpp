/*
 * Checks the dispatch layer from outside. Serial queues must run blocks in order on one named
 * thread, run a sync from their own thread inline, and finish queued work after their last
 * reference goes. The global queue must grow when its threads block, and dispatch_apply must
 * complete every iteration before returning. Semaphores, groups, once tokens, timer sources and
 * time arithmetic are checked for timeouts, ordering and saturation. Waits are bounded by kWait or
 * in(5000), so a hang fails the test instead of stalling the run.
 */
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Dispatch/DispatchApply.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <set>
#include <future>
#include <thread>
#include <vector>

namespace {

constexpr auto kWait = std::chrono::seconds(5);

// Turns milliseconds from now into a dispatch time: in(50) is now plus 50,000,000 ns.
dispatch_time_t in(int64_t ms) { return dispatch_time(DISPATCH_TIME_NOW, ms * static_cast<int64_t>(NSEC_PER_MSEC)); }

std::string threadName() {
    // Zero-filled so that a failed name lookup reads as an empty string.
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

TEST(SerialQueue, RunsBlocksInOrderOnOneNamedThread) {
    auto q = dispatch_queue_create("com.zembrix.avSendQueue");
    std::vector<int> order;
    std::set<std::thread::id> threads;
    std::string name;
    for (int i = 0; i < 200; ++i)
        dispatch_async(q, [&, i] {
            order.push_back(i);
            threads.insert(std::this_thread::get_id());
            name = threadName();
        });
    // An empty sync block acts as a barrier: on a serial queue it runs only after all 200 async
    // blocks.
    dispatch_sync(q, [] {});
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(threads.size(), 1u);
    // The thread is named after the label's last dot-separated part, which must fit in the 15
    // characters a Linux thread name can hold.
    EXPECT_EQ(name, "avSendQueue");
    EXPECT_LE(name.size(), 15u);
}

TEST(SerialQueue, SyncFromItselfRunsInlineAndLabelIsVisible) {
    auto q = dispatch_queue_create("com.zembrix.timer");
    bool ran = false;
    std::string label;
    // A sync onto the queue from its own thread must run inline, since waiting for the queue from
    // inside it would never return.
    dispatch_sync(q, [&] {
        EXPECT_TRUE(q->isCurrent());
        dispatch_sync(q, [&] { ran = true; });
        label = dispatch_current_queue_label();
    });
    EXPECT_TRUE(ran);
    EXPECT_EQ(label, "com.zembrix.timer");
    EXPECT_FALSE(q->isCurrent());
}

TEST(SerialQueue, QueuedBlocksRunAfterLastReferenceIsDroppedEvenFromInside) {
    // The promise lives outside the scope, so the last block can still signal after the queue is
    // gone.
    std::promise<void> done;
    {
        auto q = dispatch_queue_create("drop");
        auto gate = dispatch_semaphore_create(0);
        auto holder = std::make_shared<dispatch_queue_t>(q);
        // The gate holds the first block until q.reset() has run, so holder's copy is then the
        // queue's last reference. The second block drops it on the queue's own thread, and the
        // third block must still run.
        q->async([gate] { dispatch_semaphore_wait(gate, DISPATCH_TIME_FOREVER); });
        q->async([holder] { holder->reset(); });  // the queue's last reference dies on the queue itself
        q->async([&] { done.set_value(); });
        q.reset();
        dispatch_semaphore_signal(gate);
    }
    EXPECT_EQ(done.get_future().wait_for(kWait), std::future_status::ready);
}

TEST(GlobalQueue, GrowsWhenItsThreadsBlock) {
    // Far more blocked tasks than cores: they can only all finish if the pool grows.
    constexpr int kBlocked = 64;
    auto gate = dispatch_semaphore_create(0);
    auto group = dispatch_group_create();
    auto global = dispatch_get_global_queue();
    // All 64 blocks wait on a closed gate, so freeRan can only run if the pool adds a thread
    // beyond those held.
    for (int i = 0; i < kBlocked; ++i)
        dispatch_group_async(group, global, [gate] { dispatch_semaphore_wait(gate, DISPATCH_TIME_FOREVER); });
    std::promise<void> freeRan;
    dispatch_async(global, [&] { freeRan.set_value(); });
    EXPECT_EQ(freeRan.get_future().wait_for(kWait), std::future_status::ready);
    // One signal per blocked block opens the gate, and the group wait must then succeed within
    // five seconds.
    for (int i = 0; i < kBlocked; ++i) dispatch_semaphore_signal(gate);
    EXPECT_EQ(dispatch_group_wait(group, in(5000)), 0);
}

TEST(Apply, RunsEveryIterationOnceBeforeReturning) {
    // Many short calls in a row: a helper that starts after its call returned must find nothing
    // left to run (ASan sees a touch of the finished call's block).
    for (int call = 0; call < 200; ++call) {
        // Iteration counts cycle from 1 to 37, so tiny and larger calls follow each other back to
        // back.
        const size_t iterations = 1 + static_cast<size_t>(call % 37);
        std::vector<std::atomic<int>> runs(iterations);
        dispatch_apply(iterations, dispatch_get_global_queue(), [&](size_t i) { runs[i].fetch_add(1); });
        for (size_t i = 0; i < iterations; ++i) ASSERT_EQ(runs[i].load(), 1) << "call " << call << " iteration " << i;
    }
    std::set<std::thread::id> threads;
    // On a serial queue, every iteration runs on the calling thread.
    dispatch_apply(16, dispatch_queue_create("serial"), [&](size_t) { threads.insert(std::this_thread::get_id()); });
    EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(Apply, AHeldIterationDoesNotHoldTheOthers) {
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "needs two threads";
    // Iteration 0 waits until every other one has run: a fixed split would leave the others of
    // its share behind it.
    constexpr size_t kIterations = 64;
    auto othersDone = dispatch_semaphore_create(0);
    std::atomic<size_t> others{0};
    std::atomic<bool> heldTooLong{false};
    dispatch_apply(kIterations, dispatch_get_global_queue(), [&](size_t i) {
        if (i == 0) {
            heldTooLong = dispatch_semaphore_wait(othersDone, in(5000)) != 0;
        } else if (others.fetch_add(1) + 1 == kIterations - 1) {
            // The 63rd of the other iterations to finish signals. heldTooLong is set only if
            // iteration 0 waited out the full five seconds.
            dispatch_semaphore_signal(othersDone);
        }
    });
    EXPECT_FALSE(heldTooLong.load());
    EXPECT_EQ(others.load(), kIterations - 1);
}

TEST(MainQueue, RunsOnItsOwnThreadAndDrains) {
    std::atomic<int> n{0};
    std::thread::id mainThread;
    for (int i = 0; i < 10; ++i) dispatch_async(dispatch_get_main_queue(), [&] { ++n; mainThread = std::this_thread::get_id(); });
    // Returns with all ten blocks done, and they ran on a thread other than the test's.
    dispatch_main_queue_drain();
    EXPECT_EQ(n.load(), 10);
    EXPECT_NE(mainThread, std::this_thread::get_id());
}

TEST(After, FiresNotBeforeItsTime) {
    auto q = dispatch_queue_create("after");
    auto start = dispatch_monotonic_now_ns();
    std::promise<uint64_t> fired;
    dispatch_after(in(50), q, [&] { fired.set_value(dispatch_monotonic_now_ns()); });
    auto f = fired.get_future();
    ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
    // Measured on the monotonic clock from before dispatch_after was called, so the gap must be at
    // least 50 ms.
    EXPECT_GE(f.get() - start, 50 * NSEC_PER_MSEC);
}

TEST(Semaphore, TimedWaitTimesOutAndSignalWakes) {
    auto sem = dispatch_semaphore_create(0);
    // With a zero count, a wait due now fails at once and a 20 ms wait times out. A count of one
    // admits exactly one immediate wait, and a negative start value yields no semaphore.
    EXPECT_NE(dispatch_semaphore_wait(sem, DISPATCH_TIME_NOW), 0);
    EXPECT_NE(dispatch_semaphore_wait(sem, in(20)), 0);
    std::thread t([&] { dispatch_semaphore_signal(sem); });
    EXPECT_EQ(dispatch_semaphore_wait(sem, in(5000)), 0);
    t.join();
    auto one = dispatch_semaphore_create(1);
    EXPECT_EQ(dispatch_semaphore_wait(one, DISPATCH_TIME_NOW), 0);
    EXPECT_NE(dispatch_semaphore_wait(one, DISPATCH_TIME_NOW), 0);
    EXPECT_EQ(dispatch_semaphore_create(-1), nullptr);
}

TEST(Group, NotifyRunsOnceAfterAllLeaveAndWaitTimesOut) {
    auto g = dispatch_group_create();
    auto q = dispatch_queue_create("group");
    auto gate = dispatch_semaphore_create(0);
    // The group has two members, the manual enter and the gated block, so the 20 ms wait fails and
    // the manual leave alone does not fire the notify.
    dispatch_group_enter(g);
    dispatch_group_async(g, dispatch_get_global_queue(), [gate] { dispatch_semaphore_wait(gate, DISPATCH_TIME_FOREVER); });
    std::atomic<int> notified{0};
    std::promise<void> p;
    dispatch_group_notify(g, q, [&] { if (++notified == 1) p.set_value(); });
    EXPECT_NE(dispatch_group_wait(g, in(20)), 0);
    dispatch_group_leave(g);
    EXPECT_EQ(notified.load(), 0);
    dispatch_semaphore_signal(gate);
    EXPECT_EQ(p.get_future().wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(dispatch_group_wait(g, DISPATCH_TIME_NOW), 0);
    dispatch_group_leave(g);  // unbalanced: ignored
    EXPECT_EQ(dispatch_group_wait(g, DISPATCH_TIME_NOW), 0);
    // Flushes the queue so that any second notify would already have run before the count is read.
    dispatch_sync(q, [] {});
    EXPECT_EQ(notified.load(), 1);
}

TEST(Once, RunsOnceUntilReset) {
    dispatch_once_t token;
    std::atomic<int> n{0};
    std::vector<std::thread> ts;
    // Eight threads race on one token and the block runs once; reset re-arms the token.
    for (int i = 0; i < 8; ++i) ts.emplace_back([&] { dispatch_once(token, [&] { ++n; }); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(n.load(), 1);
    token.reset();
    dispatch_once(token, [&] { ++n; });
    EXPECT_EQ(n.load(), 2);
}

TEST(TimerSource, CreatedSuspendedThenFiresPerInterval) {
    auto q = dispatch_queue_create("timer");
    auto t = dispatch_source_create_timer(q);
    std::atomic<int> fires{0};
    auto sem = dispatch_semaphore_create(0);
    dispatch_source_set_event_handler(t, [&] { if (++fires == 3) dispatch_semaphore_signal(sem); });
    dispatch_source_set_timer(t, DISPATCH_TIME_NOW, 10 * NSEC_PER_MSEC, 0);
    // The source starts suspended: 50 ms at a 10 ms interval passes without a fire.
    EXPECT_NE(dispatch_semaphore_wait(sem, in(50)), 0) << "fired while suspended";
    EXPECT_EQ(fires.load(), 0);
    dispatch_resume(t);
    EXPECT_EQ(dispatch_semaphore_wait(sem, in(5000)), 0);
    dispatch_source_cancel(t);
    // The sync lets a handler that is already queued finish before the count is taken; the 40 ms
    // wait then covers four intervals.
    dispatch_sync(q, [] {});
    int after = fires.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(40));  // proving a negative needs a wait
    dispatch_sync(q, [] {});
    EXPECT_EQ(fires.load(), after);
    EXPECT_EQ(dispatch_source_testcancel(t), 1);
}

TEST(TimerSource, ReArmAndCancelFromInsideHandler) {
    auto q = dispatch_queue_create("timer2");
    auto t = dispatch_source_create_timer(q);
    std::atomic<int> fires{0};
    std::promise<void> cancelled;
    std::weak_ptr<DispatchSource> weak = t;
    dispatch_source_set_cancel_handler(t, [&] { cancelled.set_value(); });
    // The handler holds only a weak reference, so it does not own the source; it locks that
    // reference on each fire.
    dispatch_source_set_event_handler(t, [&, weak] {
        auto self = weak.lock();
        int n = ++fires;
        if (n == 1) dispatch_source_set_timer(self, DISPATCH_TIME_NOW, 5 * NSEC_PER_MSEC, 0);  // re-arm
        if (n == 3) dispatch_source_cancel(self);
    });
    // With a 1000 s interval, fires 2 and 3 can only come from the 5 ms re-arm made in the first
    // fire. The cancel at the third fire runs the cancel handler.
    dispatch_source_set_timer(t, in(1), 1000 * NSEC_PER_SEC, 0);
    dispatch_resume(t);
    EXPECT_EQ(cancelled.get_future().wait_for(kWait), std::future_status::ready);
    dispatch_sync(q, [] {});
    EXPECT_EQ(fires.load(), 3);
}

TEST(TimerSource, SuspendStopsAndResumeContinuesAndDroppingStops) {
    auto q = dispatch_queue_create("timer3");
    std::atomic<int> fires{0};
    auto sem = dispatch_semaphore_create(0);
    {
        auto t = dispatch_source_create_timer(q);
        dispatch_source_set_event_handler(t, [&] { ++fires; dispatch_semaphore_signal(sem); });
        dispatch_source_set_timer(t, DISPATCH_TIME_NOW, 5 * NSEC_PER_MSEC, 0);
        dispatch_resume(t);
        EXPECT_EQ(dispatch_semaphore_wait(sem, in(5000)), 0);
        dispatch_suspend(t);
        dispatch_sync(q, [] {});
        int n = fires.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        dispatch_sync(q, [] {});
        EXPECT_EQ(fires.load(), n);
        dispatch_resume(t);
        EXPECT_EQ(dispatch_semaphore_wait(sem, in(5000)), 0);
    }
    // Leaving the scope dropped the only reference to the timer, so no more fires arrive; 30 ms
    // spans six 5 ms intervals.
    dispatch_sync(q, [] {});
    int n = fires.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    dispatch_sync(q, [] {});
    EXPECT_EQ(fires.load(), n);
}

TEST(Time, ArithmeticSaturates) {
    EXPECT_EQ(dispatch_time(DISPATCH_TIME_FOREVER, 5), DISPATCH_TIME_FOREVER);
    // Negative deltas clamp at 1 rather than wrapping below zero, and sums at or near FOREVER stay
    // FOREVER.
    EXPECT_EQ(dispatch_time(100, -1000), 1u);
    EXPECT_EQ(dispatch_time(100, 5), 105u);
    EXPECT_EQ(dispatch_time(DISPATCH_TIME_FOREVER - 10, 100), DISPATCH_TIME_FOREVER);
}

}  // namespace
