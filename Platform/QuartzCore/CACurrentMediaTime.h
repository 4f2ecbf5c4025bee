#pragma once
// The host's monotonic clock in seconds (CLOCK_MONOTONIC), as the platform's media time.

using CFTimeInterval = double;

CFTimeInterval CACurrentMediaTime();
