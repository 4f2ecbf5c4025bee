/*
 * A single holder pointer, guarded by one mutex, records which owner has the claim; null means it
 * is free.
 */
#include "QZMediaCapture/QZLivePushClaim.h"

std::mutex& QZLivePushClaim::mutex() {
    static std::mutex m;
    return m;
}

const void*& QZLivePushClaim::holder() {
    static const void* h = nullptr;
    return h;
}

bool QZLivePushClaim::claim(const void* owner) {
    std::lock_guard lock(mutex());
    if (holder() && holder() != owner) return false;
    holder() = owner;
    return true;
}

// A release from an owner that does not hold the claim is ignored.
void QZLivePushClaim::release(const void* owner) {
    std::lock_guard lock(mutex());
    if (holder() == owner) holder() = nullptr;
}

bool QZLivePushClaim::heldByOther(const void* owner) {
    std::lock_guard lock(mutex());
    return holder() && holder() != owner;
}
