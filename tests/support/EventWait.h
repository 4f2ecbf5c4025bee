#pragma once
// How long the test helpers wait for an event. ThreadSanitizer runs the pipelines several times
// slower than the other builds, so there a wait allows that much longer; it still ends as soon as
// the event comes.

#include <chrono>

#include "tests/support/WallClock.h"

namespace trv::test {

inline constexpr int kEventWaitFactor = kSlowSanitizer ? 4 : 1;

inline std::chrono::milliseconds eventWait(std::chrono::milliseconds timeout) { return timeout * kEventWaitFactor; }

}  // namespace trv::test
