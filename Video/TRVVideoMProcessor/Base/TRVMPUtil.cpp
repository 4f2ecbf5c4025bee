/*
 * Works out, for the processing module, the crop rectangle for a scale mode and where a watermark
 * sits in the frame, checks that rectangles are usable, and wraps a pixel buffer in a sample
 * buffer. It also decides whether a frame's buffer can reach the encoder untouched or only
 * cropped. All three encode helpers share one test: the picture is upright and unflipped, with no
 * encode mirror and neither watermark on. encodeUndrawnBuffer adds no crop at origin 0,
 * encodePassThroughBuffer also a bi-planar format, and encodeCroppedBuffer a crop exactly the
 * encode size. The shared test reads the configuration manager's watermark state, so these helpers
 * belong on the processing queue.
 */
#include "Video/TRVVideoMProcessor/Base/TRVMPUtil.h"

#include <algorithm>
#include <cmath>

#include "Platform/CoreMedia/CMFormatDescription.h"
#include "TRVBasicModuleFramework/TRVPixelBufferYUV.h"
#include "Video/TRVVideoBasic/Common/TRVPixelBuffer.h"
#include "Video/TRVVideoBasic/Common/TRVVideoRenderFrame.h"
#include "Video/TRVVideoMProcessor/Base/TRVConfigurationManager.h"
#include "Video/TRVVideoMProcessor/Base/TRVMPNV12Converter.h"
#include "Video/TRVVideoMProcessor/Base/TRVVideoMProcessorParam.h"

namespace {

// The largest picture side anything here is asked to handle.
constexpr double kMaximumSide = static_cast<double>(kCVPixelBufferMaximumDimension);

bool isPortrait(int64_t orientation) { return orientation == 0 || orientation == 1; }

// A side as float, truncated, then rounded down to even.
double evenSide(double side) {
    const float f = static_cast<float>(side);
    // Zero, negative and NaN sides all give 0, because NaN fails the comparison.
    if (!(f > 0.0f)) return 0.0;
    auto n = static_cast<int64_t>(std::min<double>(f, kMaximumSide * 4));
    // Clearing the low bit rounds down to even, e.g. 719.6 becomes 719 and then 718.
    return static_cast<double>(n & ~int64_t{1});
}

}  // namespace

CGRect TRVMPUtil::cropRegionWithVideoModuleParaCtx(const TRVVideoMProcessorParam& param, CGSize size) {
    const double W = size.width;
    const double H = size.height;
    const bool portrait = isPortrait(param.videoProcessOrientation());
    float r;
    switch (param.scaleMode()) {
        // Modes 1, 2 and 3 force 16:9, 4:3 and 1:1. Any other mode keeps the picture's own ratio,
        // so the offset comes out about zero.
        case 1: r = 1.7777778f; break;
        case 2: r = 1.3333334f; break;
        case 3: r = 1.0f; break;
        default: r = static_cast<float>(portrait ? H / W : W / H); break;
    }

    float x = 0.0f;
    float y = 0.0f;
    double newW = W;
    double newH = H;
    if (portrait) {
        // r is height : width.
        if (r >= H / W) {
            // The target is taller than the picture, so the width is cut evenly from both sides.
            x = static_cast<float>((W - H / r) * 0.5);
            // The size comes from the unrounded float offset, while the origin is rounded
            // afterwards.
            newW = W + static_cast<double>(-2.0f * x);
        } else {
            y = static_cast<float>((H - r * W) * 0.5);
            newH = H + static_cast<double>(-2.0f * y);
        }
    } else {
        // r is width : height.
        if (r >= W / H) {
            y = static_cast<float>((H - W / r) * 0.5);
            newH = H + static_cast<double>(-2.0f * y);
        } else {
            // For a landscape 1920 x 1080 picture in mode 2, r = 1.3333334 < 1.78, so x = (1920 -
            // 1440.00007) / 2 ≈ 239.99996. That gives the rectangle (240, 0, 1440, 1080).
            x = static_cast<float>((W - r * H) * 0.5);
            newW = W + static_cast<double>(-2.0f * x);
        }
    }
    return CGRectMake(std::round(static_cast<double>(x)), std::round(static_cast<double>(y)), evenSide(newW),
                      evenSide(newH));
}

bool TRVMPUtil::isUsableCropRegion(CGRect region, CGSize size) {
    const double values[] = {region.origin.x, region.origin.y, region.size.width, region.size.height,
                             size.width, size.height};
    for (double v : values) {
        // Every value, including the picture size, must be finite, non-negative and within the
        // largest side.
        if (!std::isfinite(v) || v < 0 || v > kMaximumSide) return false;
    }
    const double w = region.size.width;
    const double h = region.size.height;
    // Sides must be even and at least 2, as the 2 x 2 chroma blocks need.
    if (w < 2 || h < 2 || std::fmod(w, 2.0) != 0 || std::fmod(h, 2.0) != 0) return false;
    return region.origin.x + w <= size.width && region.origin.y + h <= size.height;
}

CGRect TRVMPUtil::videoWaterMarkLocation(int64_t location, CGRect rect, CGSize frameSize) {
    const double W = frameSize.width;
    const double H = frameSize.height;
    double x = rect.origin.x;
    double y = rect.origin.y;
    const double w = rect.size.width;
    const double h = rect.size.height;
    switch (location) {
        // Codes 2, 3 and 4 measure the offset from the bottom edge, the right edge or both. Code 5
        // centres the mark and ignores the origin. For example, with W = 1280, w = 200 and x = 20,
        // code 3 gives x = 1060.
        case 2: y = H - h - y; break;
        case 3: x = W - w - x; break;
        case 4:
            x = W - w - x;
            y = H - h - y;
            break;
        case 5:
            x = (W - w) * 0.5;
            y = (H - h) * 0.5;
            break;
        default: break;  // 0, 1 and unknown codes count from the top-left corner
    }
    // The mark is pushed back inside the frame. When it is as wide or tall as the frame, only the
    // clamp at 0 applies, so it starts at the edge.
    if (x < 0) x = 0;
    if (y < 0) y = 0;
    if (W - w > 0 && W - w < x) x = W - w;
    if (H - h > 0 && H - h < y) y = H - h;
    return CGRectMake(x, y, w, h);
}

bool TRVMPUtil::isUsableWaterMarkRect(CGRect rect) {
    const double values[] = {rect.origin.x, rect.origin.y, rect.size.width, rect.size.height};
    for (double v : values) {
        // Unlike a crop region, an origin here may be negative, since the location step clamps it
        // later. Only the sizes must be non-negative.
        if (!std::isfinite(v) || std::fabs(v) > kMaximumSide) return false;
    }
    return rect.size.width >= 0 && rect.size.height >= 0;
}

CMSampleBufferRef TRVMPUtil::pixelBufferToSampleBuffer(CVPixelBufferRef pixelBuffer, CMTime frameTime) {
    CMSampleBufferRef sampleBuffer;
    if (TRVPixelBufferYUV::readySampleBuffer(std::move(pixelBuffer), CMSampleTimingInfo{frameTime, frameTime, kCMTimeInvalid},
                                             &sampleBuffer) != noErr)
        return nullptr;
    return sampleBuffer;
}

CVPixelBufferRef TRVMPUtil::encodePassThroughBuffer(const TRVVideoRenderFrame& frame) {
    CVPixelBufferRef undrawn = encodeUndrawnBuffer(frame);
    if (!undrawn) return nullptr;
    const OSType format = CVPixelBufferGetPixelFormatType(undrawn);
    // An undrawn BGRA picture is refused here, so it has to go through the converter instead.
    if (format != kCVPixelFormatType_420YpCbCr8BiPlanarFullRange &&
        format != kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange) {
        return nullptr;
    }
    return undrawn;
}

namespace {

// The frame's buffer when nothing is drawn over its picture on the way to the encoder: upright,
// unflipped, and no encode mirror or watermark on.
std::shared_ptr<TRVPixelBuffer> encodeBufferDrawnOverByNothing(const TRVVideoRenderFrame& frame) {
    auto buffer = std::dynamic_pointer_cast<TRVPixelBuffer>(frame.buffer());
    // Rotation or flipping would have to be drawn, so such frames are excluded.
    if (!buffer || !buffer->pixelBuffer() || frame.rotation() != 0 || frame.flipMode() != 0) return nullptr;
    auto configuration = TRVConfigurationManager::sharedConfigurationManager();
    if (configuration->getEncodeMirrored() || configuration->getSWaterMarkConfiguration()->openWaterMark ||
        configuration->getDWaterMarkConfiguration()->openDynamicWaterMark) {
        return nullptr;
    }
    return buffer;
}

}  // namespace

CVPixelBufferRef TRVMPUtil::encodeUndrawnBuffer(const TRVVideoRenderFrame& frame) {
    const auto buffer = encodeBufferDrawnOverByNothing(frame);
    // A buffer seen through a crop, or with a shifted origin, is left to encodeCroppedBuffer.
    if (!buffer || buffer->requiresCropping() || buffer->cropX() != 0 || buffer->cropY() != 0) return nullptr;
    return buffer->pixelBuffer();
}

std::shared_ptr<TRVPixelBuffer> TRVMPUtil::encodeCroppedBuffer(const TRVVideoRenderFrame& frame, CGSize encodeSize) {
    auto buffer = encodeBufferDrawnOverByNothing(frame);
    if (!buffer || !buffer->requiresCropping() || !buffer->hasValidGeometry()) return nullptr;
    const OSType format = CVPixelBufferGetPixelFormatType(buffer->pixelBuffer());
    if (format != kCVPixelFormatType_420YpCbCr8BiPlanarFullRange &&
        format != kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange && !TRVMPNV12Converter::converts(format)) {
        return nullptr;
    }
    // The crop must already be the encode size, because anything else would need scaling, which
    // the converter's crop does not do.
    if (static_cast<double>(buffer->cropWidth()) != encodeSize.width ||
        static_cast<double>(buffer->cropHeight()) != encodeSize.height) {
        return nullptr;
    }
    return buffer;
}
