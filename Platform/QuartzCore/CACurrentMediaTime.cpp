/*
 * Returns CLOCK_MONOTONIC in seconds: 3 s and 500000000 ns give 3.5.
 */
#include "Platform/QuartzCore/CACurrentMediaTime.h"

#include <time.h>

CFTimeInterval CACurrentMediaTime() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
