#pragma once
// Storage for a process-wide service that must never be destroyed: threads that are still
// running while the process exits can keep using it without touching a destroyed object.

#include <new>
#include <utility>

template <typename T>
class Immortal {
public:
    template <typename... A>
    explicit Immortal(A&&... args) : ptr_(::new (static_cast<void*>(storage_)) T(std::forward<A>(args)...)) {}
    Immortal(const Immortal&) = delete;
    Immortal& operator=(const Immortal&) = delete;

    T* get() const { return ptr_; }
    T* operator->() const { return ptr_; }
    T& operator*() const { return *ptr_; }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
    T* ptr_;
};
