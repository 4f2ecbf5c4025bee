#pragma once
// Bounded binary min-heap of (value, time) pairs ordered by value, stored 1-based. It holds the
// bitrates of a time window; entries older than the window are dropped by the owner.

#include <cstdint>
#include <vector>

class SimpleMinHeapLive {
public:
    struct Entry {
        uint32_t value = 0;
        uint32_t time = 0;
    };

    explicit SimpleMinHeapLive(uint32_t capacity);

    // A full heap first gives up its upper half (the lower half is still a heap) and says so on
    // the standard error stream.
    void insert(uint32_t value, uint32_t time);
    // The root; meaningful only while size() is nonzero.
    void getMin(uint32_t* value, uint32_t* time) const;
    void popMin();
    // Keeps the entries whose time is later than latest − window and restores the heap order.
    void cleanExpired(uint32_t window);

    uint32_t size() const { return count_; }
    uint32_t capacity() const { return capacity_; }
    bool full() const { return count_ >= capacity_; }
    uint32_t latestTime() const { return latestTime_; }

private:
    void siftUp(uint32_t index);
    void siftDown(uint32_t index);

    uint32_t capacity_;
    uint32_t count_ = 0;
    uint32_t latestTime_ = 0;
    std::vector<Entry> heap_;  // capacity + 1 entries, slot 0 unused
};
