#pragma once
// What a test may ask of the wall clock. ThreadSanitizer runs the pipelines 5-15 times slower than
// the other builds, so there a rate (frames per second held, frames counted over a window of
// seconds, how soon a stream ends) says nothing about the code: such checks step aside in that
// tree, and only they; what arrives, its order, stamps, sizes and errors are checked everywhere.

#include <cstddef>

namespace trv::test {

// The compiler's own flag of a ThreadSanitizer build (GCC's name; clang's feature test).
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kSlowSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kSlowSanitizer = true;
#else
inline constexpr bool kSlowSanitizer = false;
#endif
#else
inline constexpr bool kSlowSanitizer = false;
#endif

// True where the build runs at the speed its rate checks assume.
constexpr bool ratesAreMeaningful() { return !kSlowSanitizer; }

// The least count of something produced over a wall-clock window: `expected` where rates hold,
// else one (it arrived at all).
constexpr size_t countOverTime(size_t expected) { return ratesAreMeaningful() ? expected : 1; }

}  // namespace trv::test
