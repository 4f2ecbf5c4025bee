#pragma once
// A std::shared_ptr or std::weak_ptr that several threads read and replace. libstdc++'s
// std::atomic<std::shared_ptr> (and weak_ptr) leaves its internal lock after a load without a
// release, so a load and a later store on another thread are not ordered (ThreadSanitizer reports
// the pair); a mutex orders them. A replaced value is released after the lock is left, so its
// destructor may take other locks.

#include <mutex>
#include <utility>

template <typename Pointer>
class GuardedPointer {
public:
    GuardedPointer() = default;
    GuardedPointer(const GuardedPointer&) = delete;
    GuardedPointer& operator=(const GuardedPointer&) = delete;

    Pointer load() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void store(Pointer value) { exchange(std::move(value)); }
    Pointer exchange(Pointer value) {
        {
            std::lock_guard lock(mutex_);
            value_.swap(value);
        }
        return value;
    }

private:
    mutable std::mutex mutex_;
    Pointer value_;
};
