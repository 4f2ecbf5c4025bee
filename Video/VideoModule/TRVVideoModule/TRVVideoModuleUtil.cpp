/*
 * Maps quality levels to frame sizes and searches for the smallest level that covers a given
 * picture. Each level indexes one landscape size in a table, and orientation decides whether width
 * and height are exchanged. The search walks the levels upward and tests both the pixel count and
 * the oriented size.
 */
#include "Video/VideoModule/TRVVideoModule/TRVVideoModuleUtil.h"

#include <algorithm>
#include <array>
#include <limits>

#include "Video/VideoModule/TRVVideoModule/TRVVideoModuleParaCtx.h"

namespace {

struct LandscapeSize {
    int64_t width;
    int64_t height;
};

constexpr std::array<LandscapeSize, 7> kQualitySizes{{
    {192, 144}, {352, 288}, {480, 360}, {640, 480}, {960, 540}, {1280, 720}, {1920, 1080},
}};

// Quality 0 and any value outside the table both land on the first entry, 192x144.
const LandscapeSize& landscapeSize(int64_t quality) {
    if (quality < 1 || quality >= static_cast<int64_t>(kQualitySizes.size())) return kQualitySizes[0];
    return kQualitySizes[static_cast<size_t>(quality)];
}

bool isPortrait(int64_t orientation) {
    return orientation == TRVVideoCameraOrientationPortrait || orientation == TRVVideoCameraOrientationUpdown;
}

// w*h without overflow: a product beyond int64 is larger than any level anyway.
int64_t pixelCount(int64_t w, int64_t h) {
    // On overflow the maximum is returned, which no level's pixel count reaches, so the search
    // below falls through to 0.
    int64_t product = 0;
    if (__builtin_mul_overflow(w, h, &product)) return std::numeric_limits<int64_t>::max();
    return product;
}

} // namespace

// Quality 4 with orientation 0 gives 540x960, and with orientation 2 it gives 960x540.
CGSize TRVVideoModuleUtil::videoStreamingQualityConvertSize(int64_t quality, int64_t orientation) {
    const LandscapeSize& s = landscapeSize(quality);
    if (isPortrait(orientation)) return CGSizeMake(static_cast<CGFloat>(s.height), static_cast<CGFloat>(s.width));
    return CGSizeMake(static_cast<CGFloat>(s.width), static_cast<CGFloat>(s.height));
}

int64_t TRVVideoModuleUtil::videoSize(int64_t quality) {
    const LandscapeSize& s = landscapeSize(quality);
    return s.width * s.height;
}

// Take 1000x600 without a context, which counts as portrait. The wanted size is 600x1000 with
// 600000 pixels. Level 4 has 518400 pixels and fails. Level 5 has 921600 pixels and the portrait
// size 720x1280, so 5 is returned.
int64_t TRVVideoModuleUtil::resetVideoStreamingQuality(int64_t width, int64_t height,
                                                      const TRVVideoModuleParaCtx* videoCtx) {
    const int64_t orientation = videoCtx ? videoCtx->videoCameraOrientation() : 0;
    const int64_t small = std::min(width, height);
    const int64_t large = std::max(width, height);
    const int64_t wantedWidth = isPortrait(orientation) ? small : large;
    const int64_t wantedHeight = isPortrait(orientation) ? large : small;
    const int64_t wantedPixels = pixelCount(width, height);
    for (int64_t level = TRVVideoStreamingQualitySuperLOW; level <= TRVVideoStreamingQualitySuperHigh; ++level) {
        const CGSize size = videoStreamingQualityConvertSize(level, orientation);
        if (videoSize(level) >= wantedPixels && size.width >= static_cast<CGFloat>(wantedWidth) &&
            size.height >= static_cast<CGFloat>(wantedHeight)) {
            return level;
        }
    }
    // Reached when even 1920x1080 does not cover the picture, and it gives the same level as a
    // very small picture.
    return TRVVideoStreamingQualitySuperLOW;
}
