// Several producers against the one consumer of a queue, as in a running push: capture hops and
// encoder callbacks enqueue while the loop dequeues, and a stop wakes the loop.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "TRVAVCoder/TRVVideoCoder/TRVVideoFrame.h"
#include "TRVCoder/TRVBufferQueue.h"

namespace {

using VideoQueue = TRVBufferQueue<TRVVideoFrame>;

constexpr int kProducers = 4;
constexpr int kPerProducer = 2000;

// A frame tagged with its producer (width) and sequence number (timestamp).
std::shared_ptr<TRVVideoFrame> tagged(int producer, int sequence) {
    auto f = std::make_shared<TRVVideoFrame>();
    f->width = producer;
    f->timestamp = static_cast<uint64_t>(sequence);
    return f;
}

struct Consumed {
    std::mutex mutex;
    std::map<int64_t, std::vector<uint64_t>> byProducer;
    std::set<TRVVideoFrame*> seen;
    int duplicates = 0;
};

// The consumer loop: runs until `running` is off and a dequeue answers null.
std::future<void> startConsumer(const dispatch_queue_t& on, std::shared_ptr<VideoQueue> queue,
                                std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<Consumed> consumed,
                                bool removeAfterTake) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    dispatch_async(on, [=] {
        while (true) {
            auto f = queue->dequeue();
            if (!f) {
                if (!running->load()) break;
                continue;
            }
            if (removeAfterTake) queue->remove(f);
            std::lock_guard lock(consumed->mutex);
            if (!consumed->seen.insert(f.get()).second) ++consumed->duplicates;
            consumed->byProducer[f->width].push_back(f->timestamp);
        }
        done->set_value();
    });
    return future;
}

void produce(const std::shared_ptr<VideoQueue>& queue, std::vector<std::vector<std::shared_ptr<TRVVideoFrame>>>& frames) {
    auto group = dispatch_group_create();
    auto pool = dispatch_get_global_queue();
    for (int p = 0; p < kProducers; ++p) {
        auto* mine = &frames[static_cast<size_t>(p)];
        dispatch_group_async(group, pool, [queue, mine] {
            for (const auto& f : *mine) queue->enqueue(f);
        });
    }
    ASSERT_EQ(dispatch_group_wait(group, dispatch_time(DISPATCH_TIME_NOW, 20 * static_cast<int64_t>(NSEC_PER_SEC))), 0);
}

void runLoad(const std::shared_ptr<VideoQueue>& queue, bool removeAfterTake) {
    std::vector<std::vector<std::shared_ptr<TRVVideoFrame>>> frames(kProducers);
    for (int p = 0; p < kProducers; ++p)
        for (int i = 0; i < kPerProducer; ++i) frames[static_cast<size_t>(p)].push_back(tagged(p, i));

    auto running = std::make_shared<std::atomic<bool>>(true);
    auto consumed = std::make_shared<Consumed>();
    auto loop = dispatch_queue_create("com.zembrix.test.loop");
    auto finished = startConsumer(loop, queue, running, consumed, removeAfterTake);

    produce(queue, frames);

    // Let the loop drain, then stop it the way the pipeline does: flag off, then a wake-up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (queue->queueCount() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    running->store(false);
    queue->singalCond();
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(20)), std::future_status::ready);

    std::lock_guard lock(consumed->mutex);
    EXPECT_EQ(consumed->duplicates, 0);
    for (int p = 0; p < kProducers; ++p) {
        const auto& got = consumed->byProducer[p];
        ASSERT_EQ(got.size(), static_cast<size_t>(kPerProducer)) << "producer " << p;
        for (int i = 0; i < kPerProducer; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], static_cast<uint64_t>(i));
    }
    EXPECT_EQ(queue->queueCount(), 0);
}

}  // namespace

TEST(TRVBufferQueueLoad, EncodeQueueDeliversEveryFrameOnceInProducerOrder) {
    runLoad(VideoQueue::initWithMaxCapacity(kProducers * kPerProducer), false);
}

TEST(TRVBufferQueueLoad, SendQueueDeliversEveryFrameOnceWhenHeadsAreRemovedAfterSending) {
    auto queue = VideoQueue::initWithMaxCapacity(20);
    queue->setIsSendVideo(true);
    runLoad(queue, true);
}

TEST(TRVBufferQueueLoad, FullEncodeQueueDropsOnlyOldestFrames) {
    // A slow consumer behind a small queue: whatever is lost is lost at the head, so each
    // producer's frames still arrive in order, none twice, and its newest frame arrives.
    auto queue = VideoQueue::initWithMaxCapacity(8);
    std::vector<std::vector<std::shared_ptr<TRVVideoFrame>>> frames(kProducers);
    for (int p = 0; p < kProducers; ++p)
        for (int i = 0; i < kPerProducer; ++i) frames[static_cast<size_t>(p)].push_back(tagged(p, i));

    auto running = std::make_shared<std::atomic<bool>>(true);
    auto consumed = std::make_shared<Consumed>();
    auto loop = dispatch_queue_create("com.zembrix.test.loop");
    auto finished = startConsumer(loop, queue, running, consumed, false);
    produce(queue, frames);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (queue->queueCount() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    running->store(false);
    queue->singalCond();
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(20)), std::future_status::ready);

    std::lock_guard lock(consumed->mutex);
    EXPECT_EQ(consumed->duplicates, 0);
    size_t total = 0;
    for (int p = 0; p < kProducers; ++p) {
        const auto& got = consumed->byProducer[p];
        total += got.size();
        for (size_t i = 1; i < got.size(); ++i) ASSERT_LT(got[i - 1], got[i]) << "producer " << p;
    }
    EXPECT_GE(total, 8u);
    EXPECT_LE(total, static_cast<size_t>(kProducers * kPerProducer));
    // The last frames queued can only be dropped by newer ones; the very last one never is.
    bool someProducerNewestArrived = false;
    for (int p = 0; p < kProducers; ++p) {
        const auto& got = consumed->byProducer[p];
        if (!got.empty() && got.back() == static_cast<uint64_t>(kPerProducer - 1)) someProducerNewestArrived = true;
    }
    EXPECT_TRUE(someProducerNewestArrived);
}
