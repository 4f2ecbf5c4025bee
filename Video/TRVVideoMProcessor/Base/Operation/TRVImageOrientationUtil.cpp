/*
 * Maps a source and a target orientation to a rotation code through a fixed table, and tells
 * whether a rotation code swaps width and height.
 */
#include "Video/TRVVideoMProcessor/Base/Operation/TRVImageOrientationUtil.h"

int64_t TRVImageOrientationUtil::rotationNeeded(int64_t sourceOrientation, int64_t targetOrientation) {
    // Rows: source 0..3; columns: target 1, 2, 3, any other.
    static constexpr int64_t kTable[4][4] = {
        {3, 1, 2, 0},
        {0, 2, 1, 3},
        {1, 0, 3, 2},
        {2, 3, 0, 1},
    };
    // Example: source 0 with target 1 reads kTable[0][0] = 3, the half turn.
    if (sourceOrientation < 0 || sourceOrientation > 3) return 0;
    // Any target other than 1 to 3 uses the last column; source 1 with target 0 reads kTable[1][3]
    // = 3.
    const int column = (targetOrientation >= 1 && targetOrientation <= 3) ? static_cast<int>(targetOrientation - 1) : 3;
    return kTable[sourceOrientation][column];
}

bool TRVImageOrientationUtil::flipsDimensions(int64_t rotation) {
    // The default branch also answers true for codes outside 0 to 7.
    switch (rotation) {
        case 0:
        case 3:
        case 4:
        case 5: return false;
        default: return true;
    }
}
