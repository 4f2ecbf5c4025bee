#pragma once
// Holder of a `shareInstance` singleton that `destoryInstance` can drop so that the next access
// builds a fresh object. The holder itself is never destroyed: a thread that drops the last
// reference to an object while the process exits never touches a destroyed holder. A dropped
// instance is released outside the holder's lock, so its destructor may use other singletons.

#include <functional>
#include <memory>
#include <mutex>

#include "Platform/CoreFoundation/Immortal.h"

template <typename T>
class DispatchSingleton {
public:
    // The instance, made by `make` when there is none.
    template <typename Make>
    static std::shared_ptr<T> shared(Make&& make) {
        State& s = state();
        std::lock_guard lock(s.mutex);
        if (!s.instance) s.instance = make();
        return s.instance;
    }
    // The instance if one exists, without making it.
    static std::shared_ptr<T> current() {
        State& s = state();
        std::lock_guard lock(s.mutex);
        return s.instance;
    }
    // Drops the instance; answers it so the caller can finish it off outside the lock.
    static std::shared_ptr<T> reset() {
        State& s = state();
        std::shared_ptr<T> old;
        {
            std::lock_guard lock(s.mutex);
            old.swap(s.instance);
        }
        return old;
    }

private:
    struct State {
        std::mutex mutex;
        std::shared_ptr<T> instance;
    };
    static State& state() {
        static Immortal<State> s;
        return *s;
    }
};
