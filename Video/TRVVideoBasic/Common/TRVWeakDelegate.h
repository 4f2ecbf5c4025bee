#pragma once
// A receiver that its owner holds weakly, set and taken under a lock so that the owner may be
// handed its delegate on one thread while another calls it.

#include <memory>
#include <mutex>

template <typename Delegate>
class TRVWeakDelegate {
public:
    std::shared_ptr<Delegate> get() const {
        std::lock_guard lock(mutex_);
        return delegate_.lock();
    }
    void set(std::weak_ptr<Delegate> delegate) {
        std::lock_guard lock(mutex_);
        delegate_ = std::move(delegate);
    }

private:
    mutable std::mutex mutex_;
    std::weak_ptr<Delegate> delegate_;
};
