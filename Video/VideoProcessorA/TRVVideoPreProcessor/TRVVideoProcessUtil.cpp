/*
 * Maps quality and orientation codes to picture sizes through fixed portrait tables, shifts
 * watermark rectangles for the preview, and finds filter bundle images on disk. Every table is
 * indexed by quality 1 to 6, with index 0 as the fallback. Orientations 2 and 3 exchange width and
 * height.
 */
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoProcessUtil.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

#include "Video/TRVVideoMProcessor/Base/TRVMPUtil.h"

namespace {

struct Size {
    double w, h;
};

// Portrait tables indexed by quality 1 to 6; index 0 holds the fallback.
constexpr Size kFull[] = {{144, 192}, {288, 352}, {360, 480}, {480, 640}, {540, 960}, {720, 1280}, {1080, 1920}};
constexpr Size kWide[] = {{108, 192}, {198, 352}, {270, 480}, {360, 640}, {540, 960}, {720, 1280}, {1080, 1920}};
constexpr Size kFourThree[] = {{144, 192}, {264, 352}, {360, 480}, {480, 640}, {540, 720}, {720, 960}, {1080, 1440}};
constexpr Size kSquare[] = {{144, 144}, {288, 288}, {360, 360}, {480, 480}, {540, 540}, {720, 720}, {1080, 1080}};

bool landscape(long orientation) { return orientation == 2 || orientation == 3; }

// Example: kWide with quality 3 and orientation 2 picks {360, 640} and returns 640x360, while
// quality 9 picks index 0.
CGSize fromTable(const Size* table, long quality, long orientation) {
    const Size s = table[(quality >= 1 && quality <= 6) ? quality : 0];
    return landscape(orientation) ? CGSizeMake(s.h, s.w) : CGSizeMake(s.w, s.h);
}

// Gives the preview's shift in points. Scale mode 1, mode 4 and any other unlisted mode give 0,
// and in mode 0 qualities 4 to 6 also give 0.
double previewOffset(long scaleMode, long quality) {
    static constexpr double mode0[] = {18, 45, 45, 60, 0, 0, 0};
    static constexpr double mode2[] = {18, 33, 45, 60, 67, 90, 135};
    static constexpr double mode3[] = {31, 63, 78, 105, 118, 157, 236};
    const size_t i = (quality >= 1 && quality <= 6) ? static_cast<size_t>(quality) : 0;
    switch (scaleMode) {
        case 0: return mode0[i];
        case 2: return mode2[i];
        case 3: return mode3[i];
        default: return 0;
    }
}

// Finds the running program's folder through /proc/self/exe; when that link can't be read, it
// falls back to the working directory, which is empty if that also fails.
std::filesystem::path programFolder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path(ec) : exe.parent_path();
}

}  // namespace

std::shared_ptr<UIImage> TRVVideoProcessUtil::imageWithColor(const UIColor& color) {
    // Each component is clamped to 0 to 1 and rounded to a byte, so alpha 0.5 gives lround(127.5)
    // = 128.
    auto channel = [](double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); };
    const uint8_t a = channel(color.alpha);
    // Straight alpha: a clear colour is all zero.
    std::vector<uint8_t> pixel = {channel(color.red), channel(color.green), channel(color.blue), a};
    if (a == 0) pixel = {0, 0, 0, 0};
    return UIImage::imageWithCGImage(CGImage::createWithRGBA(1, 1, kCGImageAlphaLast, std::move(pixel)));
}

CGSize TRVVideoProcessUtil::videoStreamingQualityConvertSize(long quality, long orientation) {
    return fromTable(kFull, quality, orientation);
}

long TRVVideoProcessUtil::videoSizeConvertStreamingQuality(CGSize size, long) {
    // Both orientations of each kFull row are tried from index 0, so 144x192 and 192x144 return 0,
    // the same as an unknown size, and 1920x1080 returns 6. The orientation argument is not used.
    for (long q = 0; q <= 6; ++q) {
        const Size s = kFull[q];
        if ((size.width == s.w && size.height == s.h) || (size.width == s.h && size.height == s.w)) return q;
    }
    return 0;
}

long TRVVideoProcessUtil::videoOrientationConvertInterfaceOrientation(long orientation) {
    // Example: 0 gives 1 through the fallback, and 3 gives 4.
    return (orientation >= 1 && orientation <= 3) ? orientation + 1 : 1;
}

CGRect TRVVideoProcessUtil::videoWaterMarkLocation(long location, CGRect rect, CGRect frame) {
    // The same placement as the processing module's.
    return TRVMPUtil::videoWaterMarkLocation(location, rect, frame.size);
}

CGRect TRVVideoProcessUtil::videoWaterMarkLocation(long location, CGRect rect, long quality, CGRect viewFrame,
                                                   long orientation, long scaleMode) {
    const double d = previewOffset(scaleMode, quality);
    // Orientations 0 and 1 move x and use half the width, 2 and 3 move y and use half the height,
    // and any other orientation returns the rectangle unchanged.
    const bool portrait = orientation == 0 || orientation == 1;
    double& moved = portrait ? rect.origin.x : rect.origin.y;
    const double half = portrait ? viewFrame.size.width / 2 : viewFrame.size.height / 2;
    if (!portrait && !landscape(orientation)) return rect;
    switch (location) {
        case 1:
        case 2: moved += d; break;
        case 3:
        case 4: moved -= d; break;
        // Code 0 is pushed away from the centre line. With d = 67 (scale mode 2, quality 4) and a
        // 540-wide portrait frame, x = 300 becomes 367 and x = 100 becomes 33.
        case 0: moved += moved > half ? d : -d; break;
        default: break;
    }
    return rect;
}

CGSize TRVVideoProcessUtil::videoWaterMarkSize(long quality, long orientation, long scaleMode,
                                               const TRVVideoPreProcessorParaCtx& param) {
    switch (scaleMode) {
        case 0: return fromTable(kFull, quality, orientation);
        case 1: return fromTable(kWide, quality, orientation);
        case 2: return fromTable(kFourThree, quality, orientation);
        case 3: return fromTable(kSquare, quality, orientation);
        case 4:
            // Scale mode 4 takes the encode size from the parameters and exchanges it for
            // orientations 2 and 3, like the tables.
            return landscape(orientation) ? CGSizeMake(param.EncodeHeight, param.EncodeWidth)
                                          : CGSizeMake(param.EncodeWidth, param.EncodeHeight);
        default: return CGSizeZero;
    }
}

std::string TRVVideoProcessUtil::imageOfBundleDirectory(const std::string& name) {
    return (programFolder() / "TRVVideoFilter.bundle" / name).string();
}

std::shared_ptr<UIImage> TRVVideoProcessUtil::filterBundleImage(const std::string& name) {
    // An empty name or one containing a slash is refused, so a name cannot reach outside the
    // bundle folders.
    if (name.empty() || name.find('/') != std::string::npos) return nullptr;
    if (auto image = UIImage::imageNamed(std::string("TRVVideoFilter.bundle/") + name)) return image;
    // These folders are tried only after the bundle lookup fails, the install folder before the
    // build folder.
    for (const char* folder : {TRV_FILTER_BUNDLE_INSTALL_DIR, TRV_FILTER_BUNDLE_BUILD_DIR}) {
        if (auto image = UIImage::imageWithContentsOfFile((std::filesystem::path(folder) / name).string())) {
            return image;
        }
    }
    return nullptr;
}
