#pragma once
// The numbers a picture's quad is computed from: the whole picture's size, the crop rectangle,
// rotation, flip, fill and the bounds of what it is drawn into. A drawer keeps the geometry its
// quad was last computed for and computes it again only when the geometry changed.

#include <cstdint>

#include "Platform/CoreGraphics/CGGeometry.h"

struct TRVFrameGeometry {
    int32_t width = 0;
    int32_t height = 0;
    int32_t cropWidth = 0;
    int32_t cropHeight = 0;
    int32_t cropX = 0;
    int32_t cropY = 0;
    int64_t rotation = 0;
    int64_t flipMode = 0;
    int64_t fillMode = 0;
    CGRect viewBounds{};  // CGRectZero for a drawer whose quad does not depend on bounds

    // Bounds compare exactly (TRVViewBoundsIsEqual).
    bool operator==(const TRVFrameGeometry& other) const;
};

class TRVFrameGeometryCache {
public:
    // True when the geometry differs from the one kept (all zero at first); keeps the new one.
    bool update(const TRVFrameGeometry& geometry);

private:
    TRVFrameGeometry last_;
};
