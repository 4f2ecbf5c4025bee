/*
 * Hands out owned pixel buffers of one format and size and reuses the idle ones. create makes a
 * first buffer to prove the attributes and keeps it idle. createPixelBuffer ages out old idle
 * buffers, then takes the newest idle one or allocates a new one, and wraps it in a shared pointer
 * whose deleter calls recycle. recycle resets the buffer and pushes it back onto idle_ while the
 * pool still exists. live_ counts every buffer made and not yet freed, in use or idle, and mutex_
 * guards it together with idle_.
 */
#include "Platform/CoreVideo/CVPixelBufferPool.h"

#include <utility>

CVPixelBufferPool::~CVPixelBufferPool() = default;

CVReturn CVPixelBufferPool::create(const CVPixelBufferPoolAttributes* poolAttributes,
                                   const CVPixelBufferAttributes* pixelBufferAttributes, CVPixelBufferPoolRef* out) {
    if (!out) return kCVReturnInvalidArgument;
    *out = nullptr;
    if (!pixelBufferAttributes || pixelBufferAttributes->pixelFormatType == 0 || pixelBufferAttributes->width == 0 ||
        pixelBufferAttributes->height == 0)
        return kCVReturnInvalidPixelBufferAttributes;
    // A negative age is refused; 0 is allowed and means idle buffers stay until a flush.
    if (poolAttributes && poolAttributes->maximumBufferAge.count() < 0) return kCVReturnInvalidPoolAttributes;
    // Refuse what no buffer of the pool could ever be made for, now rather than per buffer.
    CVReturn status = kCVReturnSuccess;
    const bool written = poolAttributes && poolAttributes->pixelsWrittenBeforeRead;
    // The probe uses the same attributes and zeroing rule as later buffers, so a bad size, format
    // or alignment fails here with the creator's own status.
    auto probe = CVPixelBuffer::makeOwned(pixelBufferAttributes->width, pixelBufferAttributes->height,
                                          pixelBufferAttributes->pixelFormatType, *pixelBufferAttributes, written,
                                          &status);
    if (!probe) return status;

    auto pool = std::make_shared<CVPixelBufferPool>(PrivateTag{});
    pool->attributes_ = *pixelBufferAttributes;
    if (poolAttributes) pool->poolAttributes_ = *poolAttributes;
    pool->idle_.push_back({std::move(probe), Clock::now()});
    // The probe counts as live while idle, and the first createPixelBuffer hands it out.
    pool->live_ = 1;
    *out = std::move(pool);
    return kCVReturnSuccess;
}

void CVPixelBufferPool::collectIdle(bool all, std::vector<Idle>* doomed) {
    const auto age = poolAttributes_.maximumBufferAge;
    // With ageing off (age 0) only a flush with all set frees anything.
    if (!all && age.count() <= 0) return;
    const auto now = Clock::now();
    // Oldest first; keep at least minimumBufferCount live buffers when only ageing out.
    auto it = idle_.begin();
    while (it != idle_.end()) {
        // Checked from the front, where the oldest returns sit, and live_ drops as each one goes.
        // With minimumBufferCount 2, live_ 3 and two expired buffers, the first is freed (live_ 2)
        // and the second stays. With all set, the minimum is ignored.
        const bool expired = all || (now - it->since >= age && live_ > poolAttributes_.minimumBufferCount);
        if (!expired) {
            ++it;
            continue;
        }
        // Moved out rather than destroyed, so the caller frees them after releasing mutex_.
        doomed->push_back(std::move(*it));
        it = idle_.erase(it);
        --live_;
    }
}

CVReturn CVPixelBufferPool::createPixelBuffer(const CVPixelBufferPoolAuxAttributes* auxAttributes,
                                              CVPixelBufferRef* out) {
    if (!out) return kCVReturnInvalidArgument;
    *out = nullptr;
    std::vector<Idle> doomed;  // freed after the lock is let go
    std::unique_ptr<CVPixelBuffer> buffer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        collectIdle(false, &doomed);
        // Taking from the back leaves the older idle buffers at the front, where collectIdle ages
        // them out.
        if (!idle_.empty()) {
            buffer = std::move(idle_.back().buffer);  // the most recently used one is warmest
            idle_.pop_back();
        } else {
            // The threshold is checked only when no idle buffer is left, and it counts idle plus
            // in-use buffers: with a threshold of 3 and live_ 3, a fourth request fails and
            // reserves nothing.
            if (auxAttributes && auxAttributes->allocationThreshold > 0 && live_ >= auxAttributes->allocationThreshold)
                return kCVReturnWouldExceedAllocationThreshold;
            ++live_;  // reserved before allocating outside the lock
        }
    }
    // Allocation runs unlocked; the slot reserved above already counts this buffer against other
    // callers' thresholds.
    if (!buffer) {
        CVReturn status = kCVReturnSuccess;
        buffer = CVPixelBuffer::makeOwned(attributes_.width, attributes_.height, attributes_.pixelFormatType,
                                          attributes_, poolAttributes_.pixelsWrittenBeforeRead, &status);
        if (!buffer) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Gives back the reserved slot. An out-of-memory status becomes the pool's own
            // allocation failure code; other statuses pass through.
            --live_;
            return status == kCVReturnAllocationFailed ? kCVReturnPoolAllocationFailed : status;
        }
    }
    // The deleter holds only a weak pointer, so handed-out buffers never keep the pool alive;
    // weak_from_this works because create builds the pool with make_shared.
    std::weak_ptr<CVPixelBufferPool> weakPool = weak_from_this();
    *out = CVPixelBufferRef(buffer.release(), [weakPool](CVPixelBuffer* b) { recycle(weakPool, b); });
    return kCVReturnSuccess;
}

void CVPixelBufferPool::recycle(const std::weak_ptr<CVPixelBufferPool>& weakPool, CVPixelBuffer* raw) {
    // Owning the buffer at once frees it on the early return taken when the pool is gone.
    std::unique_ptr<CVPixelBuffer> buffer(raw);
    auto pool = weakPool.lock();
    if (!pool) return;  // the pool is gone: the buffer is simply freed
    // Reset happens before the pool's mutex is taken; live_ is untouched because a recycled buffer
    // stays live.
    buffer->resetForReuse();
    std::lock_guard<std::mutex> lock(pool->mutex_);
    pool->idle_.push_back({std::move(buffer), Clock::now()});
}

void CVPixelBufferPool::flush(CVPixelBufferPoolFlushFlags options) {
    // Declared before the lock guard, so the guard is destroyed first and the doomed buffers are
    // freed after mutex_ is released.
    std::vector<Idle> doomed;
    std::lock_guard<std::mutex> lock(mutex_);
    collectIdle((options & kCVPixelBufferPoolFlushExcessBuffers) != 0, &doomed);
}

size_t CVPixelBufferPool::liveBufferCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_;
}

size_t CVPixelBufferPool::idleBufferCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return idle_.size();
}
