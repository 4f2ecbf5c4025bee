/*
 * Tests a bounded min-heap of value and time pairs. Values come out smallest first, duplicates
 * included. Inserting into a full heap drops the upper half, says so on stderr and keeps heap
 * order. cleanExpired keeps only entries newer than a window counted back from the latest time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "liveQos/qos/SimpleMinHeapLive.h"

namespace {

// Reads the minimum and pops it until the heap is empty, so the result lists every value in pop
// order; getMin takes a null time pointer.
std::vector<uint32_t> drain(SimpleMinHeapLive& heap) {
    std::vector<uint32_t> values;
    while (heap.size() > 0) {
        uint32_t v = 0;
        heap.getMin(&v, nullptr);
        values.push_back(v);
        heap.popMin();
    }
    return values;
}

}  // namespace

TEST(SimpleMinHeapLive, PopsInValueOrder) {
    SimpleMinHeapLive heap(64);
    const std::vector<uint32_t> input = {50, 7, 33, 7, 91, 2, 64, 18, 2, 100, 45};
    // Times 1 to 11 follow insertion order, so the latest time equals the number of inserts.
    for (size_t i = 0; i < input.size(); ++i) heap.insert(input[i], static_cast<uint32_t>(i + 1));
    uint32_t value = 0, time = 0;
    heap.getMin(&value, &time);
    EXPECT_EQ(value, 2u);
    EXPECT_EQ(heap.latestTime(), input.size());
    std::vector<uint32_t> sorted = input;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(drain(heap), sorted);
    heap.popMin();  // empty: nothing happens
    EXPECT_EQ(heap.size(), 0u);
}

TEST(SimpleMinHeapLive, FullHeapDropsItsUpperHalfAndSaysSo) {
    SimpleMinHeapLive heap(2400);
    // Values 5000 down to 2601, with times 1000 to 3399, fill all 2400 slots.
    for (uint32_t i = 0; i < 2400; ++i) heap.insert(5000 - i, 1000 + i);
    ASSERT_TRUE(heap.full());
    testing::internal::CaptureStderr();
    heap.insert(1, 9999);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "insert: heap overflow! Automatically delete half of the data\n");
    // Half of 2400 kept plus the new entry: 1200 + 1 = 1201, and the new 1 becomes the minimum.
    EXPECT_EQ(heap.size(), 1201u);
    uint32_t value = 0;
    heap.getMin(&value, nullptr);
    EXPECT_EQ(value, 1u);
    // What is left is still a heap.
    const auto values = drain(heap);
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
}

TEST(SimpleMinHeapLive, CleanExpiredKeepsOnlyTheWindow) {
    SimpleMinHeapLive heap(16);
    heap.insert(10, 1000);
    heap.insert(20, 5000);
    heap.insert(5, 2000);
    heap.insert(30, 9000);
    heap.cleanExpired(5000);  // keeps time > 9000 - 5000
    // 9000 − 5000 = 4000, so only the entries at 5000 and 9000 stay, with values 20 and 30.
    EXPECT_EQ(drain(heap), (std::vector<uint32_t>{20, 30}));

    // drain emptied the heap, so these two are its only entries.
    heap.insert(10, 1000);
    heap.insert(20, 3000);
    heap.cleanExpired(5000);  // latest 3000 is below the window: nothing stays
    EXPECT_EQ(heap.size(), 0u);
}
