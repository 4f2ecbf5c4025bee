#pragma once
// A source's target list, in order of attachment. Changes are made on the container's own
// serial queue, in call order; a delivery reads the list as it stands after every change asked
// for before it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "Video/TRVVideoMProcessor/Base/Operation/TRVWeakImageConsumer.h"

class TRVTargetContainer {
public:
    using Targets = std::vector<TRVWeakImageConsumer>;

    TRVTargetContainer();
    TRVTargetContainer(const TRVTargetContainer&) = delete;
    TRVTargetContainer& operator=(const TRVTargetContainer&) = delete;

    void append(const std::shared_ptr<TRVImageConsumer>& target, int64_t indexAtTarget);
    void removeAll();

    // The current list (shared, never changed in place).
    std::shared_ptr<const Targets> targets();
    // Declared for the record; never maintained (stays 0).
    int64_t count() const { return 0; }
    const dispatch_queue_t& dispatchQueue() const { return dispatchQueue_; }

private:
    // Shared with the queued changes, which may run after the container is gone.
    struct State {
        std::atomic<int64_t> pendingChanges{0};
        std::mutex mutex;
        std::shared_ptr<const Targets> targets = std::make_shared<const Targets>();
    };
    void change(std::function<void(Targets&)> edit);

    dispatch_queue_t dispatchQueue_;
    std::shared_ptr<State> state_;
};
