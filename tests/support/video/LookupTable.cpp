/*
 * Computes on the CPU what a GPU colour lookup through a 512 by 512 RGBA table should return, for
 * comparison in tests. The table is 64 tiles of 64 by 64 texels in an 8 by 8 grid; blue selects a
 * tile, and red and green a position in it. The result blends bilinear samples from the two
 * nearest tiles.
 */
#include "tests/support/video/LookupTable.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

namespace trvtest {

std::array<double, 3> lookupOnCPU(const uint8_t* table, std::array<double, 3> c) {
    auto texel = [&](int x, int y, int k) {
        // Coordinates outside the table are clamped to the edge, as with clamp-to-edge sampling.
        x = std::clamp(x, 0, 511), y = std::clamp(y, 0, 511);
        return table[(static_cast<size_t>(y) * 512 + static_cast<size_t>(x)) * 4 + static_cast<size_t>(k)] / 255.0;
    };
    auto sample = [&](double u, double v, int k) {
        // Texel centres lie at half-integers, so subtracting 0.5 places u between its two
        // neighbouring texels, as linear filtering does.
        const double x = u * 512 - 0.5, y = v * 512 - 0.5;
        const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
        const double fx = x - x0, fy = y - y0;
        return (texel(x0, y0, k) * (1 - fx) + texel(x0 + 1, y0, k) * fx) * (1 - fy) +
               (texel(x0, y0 + 1, k) * (1 - fx) + texel(x0 + 1, y0 + 1, k) * fx) * fy;
    };
    // Blue 0.5 gives 31.5, weighing tile 31 (row 3, column 7) and tile 32 (row 4, column 0) by 0.5
    // each.
    const double blue = std::clamp(c[2], 0.0, 1.0) * 63;
    const double fraction = blue - std::floor(blue);
    // Each tile keeps its own weight: on a whole blue step (black, white, any colour without
    // blue) both are the same tile, weighed 1 and 0, not counted twice.
    const std::array<std::pair<double, double>, 2> tiles = {{{std::floor(blue), 1 - fraction}, {std::ceil(blue), fraction}}};
    std::array<double, 3> out{};
    for (int k = 0; k < 3; ++k) {
        double mixed = 0;
        for (const auto& [tile, weight] : tiles) {
            const double row = std::floor(tile / 8), column = tile - row * 8;
            // Red and green span a tile from its first to its last texel centre, so 0 and 1 sample
            // centres, not edges.
            const double u = column * 0.125 + 0.5 / 512 + (0.125 - 1.0 / 512) * c[0];
            const double v = row * 0.125 + 0.5 / 512 + (0.125 - 1.0 / 512) * c[1];
            mixed += sample(u, v, k) * weight;
        }
        out[static_cast<size_t>(k)] = mixed;
    }
    return out;
}

}  // namespace trvtest
