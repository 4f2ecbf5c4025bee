#pragma once
// How long the test helpers wait for an event. ThreadSanitizer runs the pipelines several times
// slower than the other builds, so there a wait allows that much longer; it still ends as soon as
// the event comes.

#include <chrono>

namespace trv::test {

#if defined(__SANITIZE_THREAD__)
inline constexpr int kEventWaitFactor = 4;
#else
inline constexpr int kEventWaitFactor = 1;
#endif

inline std::chrono::milliseconds eventWait(std::chrono::milliseconds timeout) { return timeout * kEventWaitFactor; }

}  // namespace trv::test
