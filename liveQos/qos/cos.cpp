/*
 * Gives a zero-filled allocation rounded to 8 bytes, and a 32-bit millisecond tick read from
 * gettimeofday.
 */
#include "liveQos/qos/cos.h"

#include <sys/time.h>

std::unique_ptr<std::byte[]> Cos_MallocClr(std::size_t size) {
    if (size == 0) return nullptr;
    // e.g. 13 → 20 & ~7 = 16.
    const std::size_t rounded = (size + 7) & ~static_cast<std::size_t>(7);
    return std::make_unique<std::byte[]>(rounded);  // value-initialised: all zero
}

uint32_t Cos_GetTickCount() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    const uint64_t ms = static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
    return static_cast<uint32_t>(ms);
}
