#pragma once
// The audio module's single-producer, single-consumer byte ring. Its memory is mapped twice,
// back to back, so that a block of up to `length` bytes is written at the head or read at the
// tail with one copy whatever the wrap position. The producer alone moves `head`, the consumer
// alone `tail`; `fillCount` is changed with full-barrier atomic adds.

#include <atomic>
#include <cstddef>
#include <cstdint>

struct TRVRingBuffer {
    uint8_t* buffer = nullptr;
    int32_t length = 0;
    int32_t tail = 0;
    int32_t head = 0;
    std::atomic<int32_t> fillCount{0};
    bool atomic = false;
};

// Rounds `length` up to whole pages and maps it; false (and an empty record) when it cannot.
bool TRVRingBufferInit(TRVRingBuffer* buffer, int32_t length, size_t recordSize);
void TRVRingBufferCleanup(TRVRingBuffer* buffer);
void TRVRingBufferClear(TRVRingBuffer* buffer);
void TRVRingBufferSetAtomic(TRVRingBuffer* buffer, bool atomic);

// Write position and free space (null when full or unmapped).
inline uint8_t* TRVRingBufferHead(TRVRingBuffer* b, int32_t* availableBytes) {
    const int32_t space = b->buffer ? b->length - b->fillCount.load() : 0;
    *availableBytes = space;
    return space > 0 ? b->buffer + b->head : nullptr;
}
// Read position and stored bytes (null when empty or unmapped).
inline uint8_t* TRVRingBufferTail(TRVRingBuffer* b, int32_t* availableBytes) {
    const int32_t stored = b->buffer ? b->fillCount.load() : 0;
    *availableBytes = stored;
    return stored > 0 ? b->buffer + b->tail : nullptr;
}
void TRVRingBufferProduce(TRVRingBuffer* buffer, int32_t amount);
void TRVRingBufferConsume(TRVRingBuffer* buffer, int32_t amount);

// Stores the whole block or nothing; true when stored.
bool TRVRingBufferStoreAll(TRVRingBuffer* buffer, const void* data, uint32_t size);
// Takes exactly `size` bytes, or fills `out` with silence and takes nothing; true when taken.
bool TRVRingBufferTakeExact(TRVRingBuffer* buffer, void* out, uint32_t size);
