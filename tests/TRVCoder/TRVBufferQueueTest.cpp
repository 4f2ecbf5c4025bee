/*
 * Checks `TRVBufferQueue` as a video-frame queue and as a string queue. Small helpers build a
 * queue with at most one role flag set, make frames with a timestamp and key flag, and read a
 * queue back head-first through `peekAtIndex`. The `kRoleCases` table drives one test over every
 * role's capacity, duplicate, dequeue and empty-queue rules. Blocking cases run `dequeue` on a
 * serial dispatch queue, poll `isWaitingCond` until the consumer is parked, and then release it
 * with `singalCond` or an enqueue. Later tests cover the wake-up mark, out-of-range peeks and the
 * key-frame lookup and GOP trimming of a video send queue.
 */
#include "TRVCoder/TRVBufferQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "TRVAVCoder/TRVVideoCoder/TRVVideoFrame.h"

namespace {

using VideoQueue = TRVBufferQueue<TRVVideoFrame>;
using Frame = std::shared_ptr<TRVVideoFrame>;

// Each value other than `None` stands for one `setIs...` flag, and `makeQueue` sets exactly that
// flag; `None` leaves all of them unset.
enum class Role { None, SendAudio, SendVideo, VideoSendTime, CaptureSEI };

// Labels for `SCOPED_TRACE`. The trailing `"?"` is reached only for a value outside the listed
// enumerators.
const char* roleName(Role role) {
    switch (role) {
        case Role::None: return "none";
        case Role::SendAudio: return "isSendAudio";
        case Role::SendVideo: return "isSendVideo";
        case Role::VideoSendTime: return "isVideoSendTime";
        case Role::CaptureSEI: return "isCaptureSEI";
    }
    return "?";
}

// Callers must pass a capacity of at least one: `initWithMaxCapacity` answers null below one, and
// the result is dereferenced at once.
std::shared_ptr<VideoQueue> makeQueue(int64_t capacity, Role role) {
    auto queue = VideoQueue::initWithMaxCapacity(capacity);
    switch (role) {
        case Role::None: break;
        case Role::SendAudio: queue->setIsSendAudio(true); break;
        case Role::SendVideo: queue->setIsSendVideo(true); break;
        case Role::VideoSendTime: queue->setIsVideoSendTime(true); break;
        case Role::CaptureSEI: queue->setIsCaptureSEI(true); break;
    }
    return queue;
}

// Each call makes a new object, so two frames with the same timestamp still count as different
// objects for the duplicate check.
Frame frame(uint64_t timestamp, bool key = false) {
    auto f = std::make_shared<TRVVideoFrame>();
    f->timestamp = timestamp;
    f->isKeyFrame = key;
    return f;
}

// Walks indices 0 to `queueCount()-1`, so the vector lists the timestamps from head to tail.
std::vector<uint64_t> contents(const VideoQueue& queue) {
    std::vector<uint64_t> stamps;
    for (int64_t i = 0; i < queue.queueCount(); ++i) stamps.push_back(queue.peekAtIndex(i)->timestamp);
    return stamps;
}

// Waits (bounded) until a consumer is parked in dequeue().
bool waitUntilBlocked(const VideoQueue& queue) {
    // The five-second bound makes a consumer that never parks fail the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!queue.isWaitingCond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// Runs dequeue() on a serial dispatch queue and hands the result back through a future.
std::future<Frame> dequeueAsync(const std::shared_ptr<VideoQueue>& queue, const dispatch_queue_t& on) {
    // The promise sits in a `shared_ptr` so the copied lambda can own it. The captured queue
    // pointer keeps the queue alive until `dequeue` returns on the other thread.
    auto promise = std::make_shared<std::promise<Frame>>();
    auto result = promise->get_future();
    dispatch_async(on, [queue, promise] { promise->set_value(queue->dequeue()); });
    return result;
}

// One row per role with that role's expected outcomes.
struct RoleCase {
    Role role;
    std::vector<uint64_t> afterFourInCapacityThree;  // what the queue holds after 1,2,3,4
    bool acceptsSameObject;
    bool emptyDequeueBlocks;
    bool dequeueTakesHead;
};

// Reading the rows: only `SendVideo` grows past capacity, only `VideoSendTime` takes the same
// object twice, and only `CaptureSEI` answers null at once on an empty queue. Where
// `dequeueTakesHead` is false, `dequeue` returns the head but leaves it queued.
const RoleCase kRoleCases[] = {
    {Role::None, {2, 3, 4}, false, true, true},
    {Role::SendAudio, {2, 3, 4}, false, true, false},
    {Role::SendVideo, {1, 2, 3, 4}, false, true, false},
    {Role::VideoSendTime, {2, 3, 4}, true, true, true},
    {Role::CaptureSEI, {2, 3, 4}, false, false, false},
};

}  // namespace

// 0 and -5 give null; 1 is the smallest capacity accepted.
TEST(TRVBufferQueue, RejectsCapacityBelowOne) {
    EXPECT_EQ(VideoQueue::initWithMaxCapacity(0), nullptr);
    EXPECT_EQ(VideoQueue::initWithMaxCapacity(-5), nullptr);
    ASSERT_NE(VideoQueue::initWithMaxCapacity(1), nullptr);
}

TEST(TRVBufferQueue, EachRoleDropsRefusesBlocksAndPopsByItsRule) {
    // One serial consumer queue serves every row. Each blocked dequeue ends before the next row
    // starts, because the test waits on its future.
    auto consumer = dispatch_queue_create("com.zembrix.test.consumer");
    for (const auto& c : kRoleCases) {
        SCOPED_TRACE(roleName(c.role));

        // Capacity: drop the oldest, or (video send queue) grow past it.
        auto queue = makeQueue(3, c.role);
        // Timestamps 1 to 4 go into capacity 3. Dropping the oldest leaves {2,3,4}; a queue that
        // grows keeps {1,2,3,4}.
        for (uint64_t t = 1; t <= 4; ++t) queue->enqueue(frame(t));
        EXPECT_EQ(contents(*queue), c.afterFourInCapacityThree);

        // The same object again while it is queued; a null object is always ignored.
        auto again = makeQueue(3, c.role);
        auto f = frame(7);
        again->enqueue(f);
        again->enqueue(f);
        again->enqueue(nullptr);
        // The null enqueue never counts, so the count is 2 only when the repeated object was
        // accepted.
        EXPECT_EQ(again->queueCount(), c.acceptsSameObject ? 2 : 1);

        // Dequeue: the head, and whether it leaves the queue.
        auto popped = makeQueue(3, c.role);
        auto head = frame(1);
        popped->enqueue(head);
        popped->enqueue(frame(2));
        EXPECT_EQ(popped->dequeue(), head);
        // The second dequeue yields 2 if the first one removed the head, and 1 if the head stayed.
        EXPECT_EQ(popped->dequeue()->timestamp, c.dequeueTakesHead ? 2u : 1u);

        // Empty queue: wait (ended by a wake-up) or answer null at once.
        auto empty = makeQueue(3, c.role);
        if (c.emptyDequeueBlocks) {
            auto result = dequeueAsync(empty, consumer);
            EXPECT_TRUE(waitUntilBlocked(*empty));
            // A zero-length wait reporting timeout shows the dequeue is still parked rather than
            // already finished.
            EXPECT_EQ(result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
            // A wake-up with nothing queued makes the parked dequeue return null.
            empty->singalCond();
            ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
            EXPECT_EQ(result.get(), nullptr);
        } else {
            // A role that does not block answers null and never parks, so `isWaitingCond` stays
            // false.
            EXPECT_EQ(empty->dequeue(), nullptr);
            EXPECT_FALSE(empty->isWaitingCond());
        }
    }
}

// For roles that refuse a queued object, the repeat is turned away before any oldest frame is
// dropped, so frame 1 survives.
TEST(TRVBufferQueue, RepeatedObjectOnAFullQueueCostsNoQueuedFrame) {
    for (Role role : {Role::None, Role::SendAudio, Role::CaptureSEI}) {
        SCOPED_TRACE(roleName(role));
        auto queue = makeQueue(3, role);
        auto a = frame(1), b = frame(2), c = frame(3);
        queue->enqueue(a);
        queue->enqueue(b);
        queue->enqueue(c);
        queue->enqueue(b);  // e.g. the paused last picture queued again while it still waits
        EXPECT_EQ(contents(*queue), (std::vector<uint64_t>{1, 2, 3}));
    }
}

TEST(TRVBufferQueue, TakenObjectCanBeQueuedAgainAndEncodeQueueStaysAtCapacity) {
    // Capacity 300 with 301 enqueues (0 to 300) forces exactly one drop, which removes frame 0.
    auto queue = makeQueue(300, Role::None);
    auto first = frame(0);
    queue->enqueue(first);
    for (uint64_t t = 1; t < 301; ++t) queue->enqueue(frame(t));
    EXPECT_EQ(queue->queueCount(), 300);
    EXPECT_EQ(queue->peekAtIndex(0)->timestamp, 1u);  // the 301st dropped the oldest

    // The duplicate rule only looks at objects still queued. Once `dequeue` has removed `first`,
    // queuing it again is accepted, and the count becomes 1.
    queue->clearQueue();
    queue->enqueue(first);
    EXPECT_EQ(queue->dequeue(), first);
    queue->enqueue(first);
    EXPECT_EQ(queue->queueCount(), 1);
}

// On a video send queue, `dequeue` keeps returning the head until `remove` takes that exact object
// out.
TEST(TRVBufferQueue, SendQueueKeepsHeadUntilRemoved) {
    auto queue = makeQueue(20, Role::SendVideo);
    auto a = frame(1), b = frame(2);
    queue->enqueue(a);
    queue->enqueue(b);
    EXPECT_EQ(queue->dequeue(), a);
    EXPECT_EQ(queue->dequeue(), a);
    queue->remove(a);
    queue->remove(frame(99));  // absent: no-op
    EXPECT_EQ(queue->dequeue(), b);
    EXPECT_EQ(queue->queueCount(), 1);
}

// With `VideoSendTime` set, equal texts are all kept. Seven strings into capacity 5 drop the two
// oldest, `"1"` and the first `"40"`.
TEST(TRVBufferQueue, SendTimeQueueKeepsFiveNewestEqualTexts) {
    auto queue = TRVBufferQueue<std::string>::initWithMaxCapacity(5);
    queue->setIsVideoSendTime(true);
    for (const char* text : {"1", "40", "40", "40", "40", "40", "7"}) queue->enqueue(std::make_shared<std::string>(text));
    ASSERT_EQ(queue->queueCount(), 5);
    std::vector<std::string> kept;
    for (int64_t i = 0; i < 5; ++i) kept.push_back(*queue->peekAtIndex(i));
    EXPECT_EQ(kept, (std::vector<std::string>{"40", "40", "40", "40", "7"}));
}

// Any index outside 0 to `count-1`, including a negative one, peeks null.
TEST(TRVBufferQueue, PeekOutsideTheQueueIsNull) {
    auto queue = makeQueue(3, Role::None);
    queue->enqueue(frame(1));
    EXPECT_NE(queue->peekAtIndex(0), nullptr);
    EXPECT_EQ(queue->peekAtIndex(1), nullptr);
    EXPECT_EQ(queue->peekAtIndex(-1), nullptr);
}

// A wake-up mark left when no consumer is waiting is used up by the next dequeue, and an enqueue
// clears it first.
TEST(TRVBufferQueue, WakeUpMarkIsConsumedOnceAndClearedByEnqueue) {
    auto queue = makeQueue(3, Role::None);
    auto a = frame(1);
    queue->enqueue(a);

    // Given while the consumer is busy: its next dequeue answers null once, even with frames queued.
    queue->singalCond();
    // With the mark set, this dequeue answers null while `a` stays queued; the next dequeue
    // returns `a`.
    EXPECT_EQ(queue->dequeue(), nullptr);
    EXPECT_EQ(queue->dequeue(), a);

    // An enqueue between the wake-up and the dequeue clears the mark.
    queue->singalCond();
    auto b = frame(2);
    queue->enqueue(b);
    // `a` was already taken, so `b` is the only frame. It comes back because the enqueue cleared
    // the mark.
    EXPECT_EQ(queue->dequeue(), b);

    // clearQueue wakes nobody and leaves no mark.
    queue->enqueue(frame(3));
    queue->clearQueue();
    EXPECT_FALSE(queue->isSignal());
}

// A parked consumer is woken by the enqueue and gets that very frame, after which nothing is
// waiting.
TEST(TRVBufferQueue, BlockedDequeueReturnsTheFrameThatArrives) {
    auto consumer = dispatch_queue_create("com.zembrix.test.consumer");
    auto queue = makeQueue(3, Role::None);
    auto result = dequeueAsync(queue, consumer);
    EXPECT_TRUE(waitUntilBlocked(*queue));
    auto f = frame(5);
    queue->enqueue(f);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(result.get(), f);
    EXPECT_FALSE(queue->isWaitingCond());
}

// With capacity 2, `full()` becomes true at the second frame.
TEST(TRVBufferQueue, EmptyAndFull) {
    auto queue = makeQueue(2, Role::None);
    EXPECT_TRUE(queue->empty());
    queue->enqueue(frame(1));
    EXPECT_FALSE(queue->full());
    queue->enqueue(frame(2));
    EXPECT_TRUE(queue->full());
}

namespace {

// Builds a video send queue from a pattern such as "KPPKP".
std::shared_ptr<VideoQueue> gopQueue(const std::string& pattern) {
    // Capacity 20 keeps every test pattern whole. Timestamps count up from 0 in pattern order, and
    // any character other than `'K'` makes a non-key frame.
    auto queue = makeQueue(20, Role::SendVideo);
    uint64_t t = 0;
    for (char c : pattern) queue->enqueue(frame(t++, c == 'K'));
    return queue;
}

// The reverse of `gopQueue`: key flags read from head to tail.
std::string pattern(const VideoQueue& queue) {
    std::string out;
    for (int64_t i = 0; i < queue.queueCount(); ++i) out += queue.peekAtIndex(i)->isKeyFrame ? 'K' : 'P';
    return out;
}

}  // namespace

TEST(TRVBufferQueue, KeyFrameLookupAndGopTrim) {
    // The index the lookup is expected to answer when no key frame is queued.
    constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
    struct Case {
        std::string queued;
        int64_t firstKey;
        std::string afterRemoveBeforeI;
    } cases[] = {
        {"", kNone, ""},
        {"PP", kNone, "PP"},
        {"KPP", 0, "KPP"},
        {"PPKP", 2, "KP"},
        {"PKPK", 1, "KPK"},
    };
    // For example, `"PPKP"` has its first key at index 2, so the trim drops the two leading P
    // frames and leaves `"KP"`. With no key frame (`""`, `"PP"`), nothing is removed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.queued);
        auto queue = gopQueue(c.queued);
        EXPECT_EQ(queue->IFrameisExistVideoBufferQueueIndex(), c.firstKey);
        EXPECT_EQ(queue->IFrameisExistVideoBufferQueue(), c.firstKey != kNone);
        queue->removeBeforIofGOPFrames();
        EXPECT_EQ(pattern(*queue), c.afterRemoveBeforeI);
    }
}

// `"KPPKP"` with n=1 keeps only the last group, `"KP"`. `"KPKPKP"` with n=2 keeps the last two
// groups. An n of 0, or a queue without key frames, is left unchanged.
TEST(TRVBufferQueue, RemoveGOPFramesKeepsNewestGops) {
    struct Case {
        std::string queued;
        int64_t n;
        std::string after;
    } cases[] = {
        {"KPPKP", 1, "KP"},
        {"KPPKP", 2, "KPPKP"},  // the head is never counted
        {"KPKPKP", 2, "KPKP"},
        {"KPPKP", 0, "KPPKP"},
        {"PPPP", 1, "PPPP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.queued + " n=" + std::to_string(c.n));
        auto queue = gopQueue(c.queued);
        queue->removeGOPFrames(c.n);
        EXPECT_EQ(pattern(*queue), c.after);
    }
    // Only a video send queue is trimmed.
    auto plain = makeQueue(20, Role::None);
    plain->enqueue(frame(0, true));
    plain->enqueue(frame(1));
    plain->enqueue(frame(2, true));
    plain->removeGOPFrames(1);
    EXPECT_EQ(plain->queueCount(), 3);
}

// Frames are K0 K1 P2 P3 K4 P5. The call returns P2 and P3, the non-key frames before the next
// key, and the queue still holds six.
TEST(TRVBufferQueue, ExpirePFramesReturnsLeadingGopWithoutRemoving) {
    auto queue = gopQueue("KKPPKP");
    auto expired = queue->expirePFrames();
    ASSERT_EQ(expired.size(), 2u);
    EXPECT_EQ(expired[0]->timestamp, 2u);
    EXPECT_EQ(expired[1]->timestamp, 3u);
    EXPECT_EQ(queue->queueCount(), 6);
}
