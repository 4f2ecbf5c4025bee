#pragma once
// Small utilities of the QoS library.

#include <cstddef>
#include <cstdint>
#include <memory>

// Zero-filled allocation whose size is rounded up to a multiple of 8 bytes; null for size 0.
std::unique_ptr<std::byte[]> Cos_MallocClr(std::size_t size);

// Milliseconds of the time of day (seconds × 1000 + microseconds ÷ 1000), truncated to 32 bits.
// Differences of two ticks are taken in unsigned 32-bit arithmetic, so a wrap costs nothing.
uint32_t Cos_GetTickCount();
