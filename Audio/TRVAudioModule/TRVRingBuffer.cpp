/*
 * Implements the mirrored ring. Init reserves twice the page-rounded length and maps one shared
 * memory file into both halves, so offsets n and n+length reach the same byte. Produce and Consume
 * advance head and tail modulo length and adjust fillCount. StoreAll and TakeExact build
 * all-or-nothing transfers on the inline Head and Tail views.
 */
#include "Audio/TRVAudioModule/TRVRingBuffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool TRVRingBufferInit(TRVRingBuffer* buffer, int32_t length, size_t recordSize) {
    assert(length > 0 && "length > 0");
    // The caller passes sizeof its own record, so a header compiled with another layout stops the
    // process instead of writing past the struct.
    if (recordSize != sizeof(TRVRingBuffer)) {
        std::fprintf(stderr, "TRVRingBuffer: header version mismatch (record of %zu bytes, expected %zu)\n", recordSize,
                     sizeof(TRVRingBuffer));
        std::abort();
    }
    buffer->buffer = nullptr;
    const long page = sysconf(_SC_PAGESIZE);
    // Both mappings need whole pages: with 4096-byte pages, 5000000 becomes 1221 pages, 5001216
    // bytes.
    const int64_t rounded = (static_cast<int64_t>(length) + page - 1) / page * page;
    // Keeps twice the length, the span that is reserved and later unmapped, within int32_t.
    if (rounded > INT32_MAX / 2) return false;
    buffer->length = static_cast<int32_t>(rounded);
    const size_t size = static_cast<size_t>(rounded);
    const char* step = "Buffer allocation";
    int error = 0;
    // Up to four tries; each failure releases what that try made and records the step and errno
    // for the final message.
    for (int attempt = 0; attempt < 4; ++attempt) {
        // One reserved range of twice the size, then the same memory mapped into both halves.
        void* reserved = mmap(nullptr, 2 * size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (reserved == MAP_FAILED) {
            step = "Buffer allocation";
            error = errno;
            continue;
        }
        const int fd = memfd_create("trv-ring", MFD_CLOEXEC);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
            step = "Buffer allocation";
            error = errno;
            if (fd >= 0) close(fd);
            munmap(reserved, 2 * size);
            continue;
        }
        auto* base = static_cast<uint8_t*>(reserved);
        // MAP_FIXED lays each view exactly over its half of the reservation, replacing the
        // PROT_NONE pages.
        void* first = mmap(base, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
        void* second = first == MAP_FAILED ? MAP_FAILED
                                           : mmap(base + size, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
        error = errno;
        close(fd);
        if (first != base || second != base + size) {
            step = "Remap buffer memory";
            munmap(reserved, 2 * size);
            continue;
        }
        buffer->buffer = base;
        buffer->tail = buffer->head = 0;
        buffer->fillCount.store(0);
        buffer->atomic = true;
        return true;
    }
    std::fprintf(stderr, "%s:%d: %s: %s\n", __FILE__, __LINE__, step, std::strerror(error));
    buffer->length = 0;
    return false;
}

void TRVRingBufferCleanup(TRVRingBuffer* buffer) {
    if (buffer->buffer) munmap(buffer->buffer, 2 * static_cast<size_t>(buffer->length));
    buffer->buffer = nullptr;
    buffer->length = buffer->tail = buffer->head = 0;
    buffer->fillCount.store(0);
    buffer->atomic = false;
}

void TRVRingBufferClear(TRVRingBuffer* buffer) {
    // Moves the tail past everything stored, so it acts as the consumer and must not run alongside
    // a take.
    int32_t stored = 0;
    TRVRingBufferTail(buffer, &stored);
    if (stored > 0) TRVRingBufferConsume(buffer, stored);
}

void TRVRingBufferSetAtomic(TRVRingBuffer* buffer, bool atomic) { buffer->atomic = atomic; }

void TRVRingBufferProduce(TRVRingBuffer* b, int32_t amount) {
    // With length 8192, head 8000 and amount 500, head becomes 308. The bytes past 8191 went
    // through the second view, which is the same memory as offsets 0 to 307.
    b->head = (b->head + amount) % b->length;
    if (b->atomic) {
        b->fillCount.fetch_add(amount, std::memory_order_seq_cst);
    } else {
        b->fillCount.store(b->fillCount.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
    }
    assert(b->fillCount.load() <= b->length && "buffer->fillCount <= buffer->length");
}

void TRVRingBufferConsume(TRVRingBuffer* b, int32_t amount) {
    b->tail = (b->tail + amount) % b->length;
    if (b->atomic) {
        b->fillCount.fetch_sub(amount, std::memory_order_seq_cst);
    } else {
        b->fillCount.store(b->fillCount.load(std::memory_order_relaxed) - amount, std::memory_order_relaxed);
    }
    assert(b->fillCount.load() >= 0 && "buffer->fillCount >= 0");
}

bool TRVRingBufferStoreAll(TRVRingBuffer* buffer, const void* data, uint32_t size) {
    if (!data || size == 0 || size > static_cast<uint32_t>(INT32_MAX)) return false;
    int32_t space = 0;
    uint8_t* head = TRVRingBufferHead(buffer, &space);
    if (!head || space < static_cast<int32_t>(size)) return false;
    std::memcpy(head, data, size);
    TRVRingBufferProduce(buffer, static_cast<int32_t>(size));
    return true;
}

bool TRVRingBufferTakeExact(TRVRingBuffer* buffer, void* out, uint32_t size) {
    if (!out || size == 0) return false;
    int32_t stored = 0;
    uint8_t* tail = TRVRingBufferTail(buffer, &stored);
    if (!tail || size > static_cast<uint32_t>(INT32_MAX) || stored < static_cast<int32_t>(size)) {
        // A short read yields silence in out and leaves the stored bytes for a later call.
        std::memset(out, 0, size);
        return false;
    }
    std::memcpy(out, tail, size);
    TRVRingBufferConsume(buffer, static_cast<int32_t>(size));
    return true;
}
