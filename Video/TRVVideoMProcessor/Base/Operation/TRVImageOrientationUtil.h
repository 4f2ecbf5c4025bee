#pragma once
// Rotation needed between two picture orientations (0 upright, 1 upside down, 2 and 3 the two
// landscape orientations). Rotation codes: 0 none, 1 and 2 the quarter turns, 3 the half turn,
// 4 and 5 the mirror flips, 6 and 7 a quarter turn with a flip.

#include <cstdint>

class TRVImageOrientationUtil {
public:
    // A target outside 1 to 3 counts as 0; a source outside 0 to 3 needs no rotation (0).
    static int64_t rotationNeeded(int64_t sourceOrientation, int64_t targetOrientation);
    // Whether the rotation exchanges width and height: no for 0, 3, 4, 5; yes for everything else.
    static bool flipsDimensions(int64_t rotation);
};
