#pragma once
// dispatch_apply: one job split into iterations run side by side, the caller taking part.

#include <cstddef>
#include <functional>

#include "Platform/Dispatch/Dispatch.h"

// Runs block(0) .. block(iterations - 1) on the queue's threads and the caller's and returns when
// every one has run. Iterations are handed out one at a time to whichever thread is free, so a
// thread the machine holds back delays the call by the iteration it runs, not by a fixed share.
// A serial queue (or one iteration) runs them all on the caller's thread.
void dispatch_apply(size_t iterations, const dispatch_queue_t& queue, const std::function<void(size_t)>& block);
