#pragma once
// Pools of pixel buffers of one format and size.
//
// A buffer handed out by a pool goes back to it only when its last holder drops it, so the pool
// never hands out a buffer that someone still holds. A recycled buffer comes back unlocked and
// without attachments; its pixels keep whatever the last user wrote. Buffers outlive their pool
// safely (they are then simply freed). All functions are thread-safe and accept a null pool.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/CoreVideo/CVPixelBuffer.h"

using CVPixelBufferPoolRef = std::shared_ptr<CVPixelBufferPool>;

struct CVPixelBufferPoolAttributes {
    // kCVPixelBufferPoolMinimumBufferCountKey: idle buffers are not aged out below this count.
    size_t minimumBufferCount = 0;
    // kCVPixelBufferPoolMaximumBufferAgeKey: idle buffers older than this are freed at the next
    // creation or flush (0: idle buffers are kept until flushed).
    std::chrono::duration<double> maximumBufferAge = std::chrono::seconds(1);
    // The stand-in's own, no platform key: true when every user of the buffers writes all their
    // pixels before anything reads them (as a recycled buffer holds the last picture, a fresh one
    // then need not read as zeros). Fresh buffers are zeroed otherwise, and always when their
    // rows or planes carry padding, which no producer writes.
    bool pixelsWrittenBeforeRead = false;
};

struct CVPixelBufferPoolAuxAttributes {
    // kCVPixelBufferPoolAllocationThresholdKey: refuse to grow the pool past this many live
    // buffers (in use plus idle) with kCVReturnWouldExceedAllocationThreshold. 0: no bound.
    size_t allocationThreshold = 0;
};

using CVPixelBufferPoolFlushFlags = uint64_t;
// Free every idle buffer, whatever its age.
inline constexpr CVPixelBufferPoolFlushFlags kCVPixelBufferPoolFlushExcessBuffers = 1;

class CVPixelBufferPool : public std::enable_shared_from_this<CVPixelBufferPool> {
    struct PrivateTag {};

public:
    explicit CVPixelBufferPool(PrivateTag) {}
    CVPixelBufferPool(const CVPixelBufferPool&) = delete;
    CVPixelBufferPool& operator=(const CVPixelBufferPool&) = delete;
    ~CVPixelBufferPool();

    static CVReturn create(const CVPixelBufferPoolAttributes* poolAttributes,
                           const CVPixelBufferAttributes* pixelBufferAttributes, CVPixelBufferPoolRef* out);

    CVReturn createPixelBuffer(const CVPixelBufferPoolAuxAttributes* auxAttributes, CVPixelBufferRef* out);
    void flush(CVPixelBufferPoolFlushFlags options);
    const CVPixelBufferAttributes& pixelBufferAttributes() const { return attributes_; }
    const CVPixelBufferPoolAttributes& attributes() const { return poolAttributes_; }
    // Buffers made by the pool and not yet freed (in use plus idle), and the idle ones.
    size_t liveBufferCount() const;
    size_t idleBufferCount() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Idle {
        std::unique_ptr<CVPixelBuffer> buffer;
        Clock::time_point since;
    };

    // Takes back a buffer whose last holder let go (called by the handed-out pointer's deleter).
    static void recycle(const std::weak_ptr<CVPixelBufferPool>& pool, CVPixelBuffer* buffer);
    // Moves aged-out (or, with all, every) idle buffer into doomed; mutex_ held.
    void collectIdle(bool all, std::vector<Idle>* doomed);

    CVPixelBufferAttributes attributes_;
    CVPixelBufferPoolAttributes poolAttributes_;
    mutable std::mutex mutex_;
    std::vector<Idle> idle_;  // most recently returned last
    size_t live_ = 0;
};

// A pool for buffers described by pixelBufferAttributes, which must give a supported pixel
// format and a valid width and height (else kCVReturnInvalidPixelBufferAttributes, or the
// status creating such a buffer would give). poolAttributes may be null (defaults). The pool
// makes its first buffer at once (it proves the attributes) and keeps it idle.
inline CVReturn CVPixelBufferPoolCreate(const CVPixelBufferPoolAttributes* poolAttributes,
                                        const CVPixelBufferAttributes* pixelBufferAttributes,
                                        CVPixelBufferPoolRef* poolOut) {
    return CVPixelBufferPool::create(poolAttributes, pixelBufferAttributes, poolOut);
}

// An idle buffer of the pool, or a new one.
inline CVReturn CVPixelBufferPoolCreatePixelBuffer(const CVPixelBufferPoolRef& pool, CVPixelBufferRef* pixelBufferOut) {
    return pool ? pool->createPixelBuffer(nullptr, pixelBufferOut) : kCVReturnInvalidArgument;
}

// As above; with an allocation threshold, kCVReturnWouldExceedAllocationThreshold (and no
// buffer) when no idle buffer is left and the pool already has that many live buffers.
inline CVReturn CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(const CVPixelBufferPoolRef& pool,
                                                                    const CVPixelBufferPoolAuxAttributes* auxAttributes,
                                                                    CVPixelBufferRef* pixelBufferOut) {
    return pool ? pool->createPixelBuffer(auxAttributes, pixelBufferOut) : kCVReturnInvalidArgument;
}

// Frees aged-out idle buffers, or every idle buffer with kCVPixelBufferPoolFlushExcessBuffers.
// Buffers in use are untouched.
inline void CVPixelBufferPoolFlush(const CVPixelBufferPoolRef& pool, CVPixelBufferPoolFlushFlags options) {
    if (pool) pool->flush(options);
}

inline const CVPixelBufferAttributes* CVPixelBufferPoolGetPixelBufferAttributes(const CVPixelBufferPoolRef& pool) {
    return pool ? &pool->pixelBufferAttributes() : nullptr;
}
