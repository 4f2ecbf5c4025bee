/*
 * Keeps a fixed-capacity, 1-based min-heap in heap_. insert places the new entry at slot count_
 * and sifts it up. popMin moves the last entry to the root and sifts it down. cleanExpired
 * compacts the entries by time and then rebuilds the heap bottom-up. latestTime_, the time of the
 * last insert, is the reference for expiry.
 */
#include "liveQos/qos/SimpleMinHeapLive.h"

#include <cstdio>
#include <utility>

SimpleMinHeapLive::SimpleMinHeapLive(uint32_t capacity)
    : capacity_(capacity), heap_(static_cast<size_t>(capacity) + 1) {}

void SimpleMinHeapLive::insert(uint32_t value, uint32_t time) {
    if (capacity_ == 0) return;
    if (count_ >= capacity_) {
        std::fprintf(stderr, "%s: heap overflow! Automatically delete half of the data\n", "insert");
        const uint32_t half = count_ / 2;
        // Slots 1..half of a heap array form a valid heap themselves, e.g. count 8 keeps slots
        // 1–4, so no reheap is needed.
        for (uint32_t i = half + 1; i <= count_; ++i) heap_[i] = Entry{};
        count_ = half;
    }
    ++count_;
    heap_[count_] = Entry{value, time};
    latestTime_ = time;
    siftUp(count_);
}

void SimpleMinHeapLive::getMin(uint32_t* value, uint32_t* time) const {
    // With capacity 0 the vector holds one zeroed slot, which is what is read.
    const Entry& root = capacity_ > 0 ? heap_[1] : heap_[0];
    if (value) *value = root.value;
    if (time) *time = root.time;
}

void SimpleMinHeapLive::popMin() {
    if (count_ == 0) return;
    heap_[1] = heap_[count_];
    heap_[count_] = Entry{};
    --count_;
    if (count_ > 1) siftDown(1);
}

void SimpleMinHeapLive::cleanExpired(uint32_t window) {
    uint32_t kept = 0;
    if (latestTime_ >= window) {
        const uint32_t oldest = latestTime_ - window;
        for (uint32_t i = 1; i <= count_; ++i) {
            if (heap_[i].time > oldest) heap_[++kept] = heap_[i];
        }
    }
    for (uint32_t i = kept + 1; i <= count_; ++i) heap_[i] = Entry{};
    count_ = kept;
    // Compaction keeps slot order but not heap order, so the heap is rebuilt from the last parent
    // back to the root, e.g. count 5 sifts slots 2 then 1.
    for (uint32_t i = count_ / 2; i >= 1; --i) siftDown(i);
}

void SimpleMinHeapLive::siftUp(uint32_t index) {
    while (index > 1 && heap_[index / 2].value > heap_[index].value) {
        std::swap(heap_[index / 2], heap_[index]);
        index /= 2;
    }
}

void SimpleMinHeapLive::siftDown(uint32_t index) {
    for (;;) {
        const uint32_t left = index * 2;
        if (left > count_) return;
        uint32_t child = left;
        if (left + 1 <= count_ && heap_[left + 1].value < heap_[left].value) child = left + 1;
        if (heap_[child].value >= heap_[index].value) return;
        std::swap(heap_[child], heap_[index]);
        index = child;
    }
}
