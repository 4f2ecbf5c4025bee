#pragma once
// The colour look-up of a 512x512 table (8x8 tiles of 64x64, blue picks the tile) computed on
// the CPU as the look-up shader samples it (bilinear, two tiles mixed by the blue fraction).

#include <array>
#include <cstdint>

namespace trvtest {

// `table` holds 512x512 RGBA bytes, first row first; the colour's channels are 0 to 1.
std::array<double, 3> lookupOnCPU(const uint8_t* table, std::array<double, 3> colour);

}  // namespace trvtest
