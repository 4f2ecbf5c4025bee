/*
 * Keeps a copy-on-write target list whose edits run in order on a private serial queue. Readers
 * block only while edits are still queued. A counter of pending edits, a mutex and the current
 * list live in a shared State, so queued blocks outlive the container.
 */
#include "Video/TRVVideoMProcessor/Base/Operation/TRVTargetContainer.h"

TRVTargetContainer::TRVTargetContainer()
    : dispatchQueue_(dispatch_queue_create("com.zembrix.TRVVideoMProcessor.targetContainerQueue")),
      state_(std::make_shared<State>()) {}

void TRVTargetContainer::change(std::function<void(Targets&)> edit) {
    // Counted before the block is queued so that a targets() call made right after sees the change
    // as pending and waits for it.
    state_->pendingChanges.fetch_add(1);
    // Captures the shared State, not this, so the block stays valid if the container is destroyed
    // first.
    dispatch_async(dispatchQueue_, [state = state_, edit = std::move(edit)] {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            // Edits a copy and swaps the pointer under the lock; snapshots already handed out by
            // targets() keep the old list unchanged.
            auto next = std::make_shared<Targets>(*state->targets);
            edit(*next);
            state->targets = std::move(next);
        }
        state->pendingChanges.fetch_sub(1);
    });
}

void TRVTargetContainer::append(const std::shared_ptr<TRVImageConsumer>& target, int64_t indexAtTarget) {
    TRVWeakImageConsumer record(target, indexAtTarget);
    change([record](Targets& targets) { targets.push_back(record); });
}

void TRVTargetContainer::removeAll() {
    change([](Targets& targets) { targets.clear(); });
}

std::shared_ptr<const TRVTargetContainer::Targets> TRVTargetContainer::targets() {
    // Changes still queued come first, as if the list were read on the queue.
    if (state_->pendingChanges.load() > 0) dispatch_sync(dispatchQueue_, [] {});
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->targets;
}
