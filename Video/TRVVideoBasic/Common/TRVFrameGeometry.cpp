/*
 * Compares geometries field by field, with bounds compared through TRVViewBoundsIsEqual, so the
 * cache can report when a drawer's quad must be computed again.
 */
#include "Video/TRVVideoBasic/Common/TRVFrameGeometry.h"

#include "Video/TRVVideoBasic/Common/TRVVertexData.h"

bool TRVFrameGeometry::operator==(const TRVFrameGeometry& other) const {
    return width == other.width && height == other.height && cropWidth == other.cropWidth &&
           cropHeight == other.cropHeight && cropX == other.cropX && cropY == other.cropY &&
           rotation == other.rotation && flipMode == other.flipMode && fillMode == other.fillMode &&
           TRVViewBoundsIsEqual(viewBounds, other.viewBounds);
}

bool TRVFrameGeometryCache::update(const TRVFrameGeometry& geometry) {
    // Equal geometry is not stored again, and a first all-zero geometry also returns false because
    // last_ starts at zero.
    if (geometry == last_) return false;
    last_ = geometry;
    return true;
}
