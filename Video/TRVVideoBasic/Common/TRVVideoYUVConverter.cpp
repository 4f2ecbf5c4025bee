/*
 * Turns pixel buffers into I420 buffers, edits those on the CPU with libyuv, and turns I420 back
 * into "420f" or BGRA pixel buffers and sample buffers. Each stage of the long pixelBufferToI420
 * writes into a freshly made buffer that then replaces the current one, so no libyuv call reads
 * and writes the same planes. Crop and scale values are checked before the libyuv call that uses
 * them. The sample-buffer functions end the chain: convertToSampleBuffer and
 * convertToRGBSampleBuffer make a pixel buffer and hand it to pixelBufferToSampleBuffer.
 */
#include "Video/TRVVideoBasic/Common/TRVVideoYUVConverter.h"

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>
#include <libyuv/planar_functions.h>
#include <libyuv/rotate.h>
#include <libyuv/scale.h>
#include <libyuv/video_common.h>

#include <cmath>

#include "Platform/Foundation/NSLog.h"
#include "TRVBasicModuleFramework/TRVPixelBufferYUV.h"

namespace {

// Upper bound that crop values and scaled sides are checked against before they become int sizes.
constexpr double kMaxSide = static_cast<double>(kCVPixelBufferMaximumDimension);

// Narrowing helpers, because libyuv takes int sizes and strides while the buffers report int64_t.
int w(const std::shared_ptr<TRVI420Buffer>& b) { return static_cast<int>(b->width()); }
int h(const std::shared_ptr<TRVI420Buffer>& b) { return static_cast<int>(b->height()); }
int sy(const std::shared_ptr<TRVI420Buffer>& b) { return static_cast<int>(b->strideY()); }
int su(const std::shared_ptr<TRVI420Buffer>& b) { return static_cast<int>(b->strideU()); }
int sv(const std::shared_ptr<TRVI420Buffer>& b) { return static_cast<int>(b->strideV()); }

// Plane pointers and strides of a buffer, in the form TRVPixelBufferYUV::toI420 writes into.
TRVPixelBufferYUV::I420Planes planesOf(const std::shared_ptr<TRVI420Buffer>& b) {
    return TRVPixelBufferYUV::I420Planes{b->dataY(), sy(b), b->dataU(), su(b), b->dataV(), sv(b)};
}

// Converts a locked buffer at its full size; 0 or the libyuv / format error.
int convertLocked(const CVPixelBufferRef& pixelBuffer, std::shared_ptr<TRVI420Buffer>* out) {
    // The new buffer takes the pixel buffer's picture size; *out is set only on success, so a
    // failure leaves the caller's pointer as it was.
    const CMVideoDimensions size = TRVPixelBufferYUV::pictureSize(pixelBuffer);
    auto i420 = std::make_shared<TRVI420Buffer>(size.width, size.height);
    const int result = TRVPixelBufferYUV::toI420(pixelBuffer, planesOf(i420));
    if (result == 0) *out = std::move(i420);
    return result;
}

// Cuts width x height at (x, y) out of a tight I420 buffer. x and y are even and the rectangle
// lies inside the source (checked by the callers).
int cropI420(const std::shared_ptr<TRVI420Buffer>& source, int x, int y, int width, int height,
             std::shared_ptr<TRVI420Buffer>* out) {
    auto cropped = std::make_shared<TRVI420Buffer>(width, height);
    // With FOURCC_I420, ConvertToI420 reads the source as one block starting at data(), whose byte
    // count is passed as the sample size, and cuts width x height at (x, y) without rotation.
    const size_t sampleSize = static_cast<size_t>(source->i420DataLength());
    const int result = libyuv::ConvertToI420(source->data(), sampleSize, cropped->dataY(), sy(cropped), cropped->dataU(),
                                             su(cropped), cropped->dataV(), sv(cropped), x, y, w(source), h(source),
                                             width, height, libyuv::kRotate0, libyuv::FOURCC_I420);
    // Assigning *out only after libyuv is done lets out name the same shared pointer as source, as
    // pixelBufferToI420 does.
    if (result == 0) *out = std::move(cropped);
    return result;
}

// A crop rectangle from outside, made safe for 4:2:0: finite, inside the picture, at least one
// pixel, origin even. False when it cannot be.
bool checkedCropRect(CGRect rect, int pictureWidth, int pictureHeight, int* x, int* y, int* width, int* height) {
    // Each value must be finite and within 0..kMaxSide before any int cast; a width of -3 or
    // infinity refuses the rectangle.
    const double values[4] = {rect.origin.x, rect.origin.y, rect.size.width, rect.size.height};
    for (double v : values)
        if (!std::isfinite(v) || v < 0 || v > kMaxSide) return false;
    *x = static_cast<int>(rect.origin.x) & ~1;
    *y = static_cast<int>(rect.origin.y) & ~1;
    *width = static_cast<int>(rect.size.width);
    *height = static_cast<int>(rect.size.height);
    // The origin is truncated and then rounded down to even, while the size is only truncated:
    // {101.7, 51, 200.9, 100} becomes x 100, y 50, width 200, height 100, then is checked against
    // the picture.
    return *width >= 1 && *height >= 1 && *x + *width <= pictureWidth && *y + *height <= pictureHeight;
}

CVPixelBufferRef makeIOSurfaceBuffer(int width, int height, OSType format) {
    CVPixelBufferRef buffer;
    const CVReturn status = TRVPixelBufferYUV::createIOSurfaceBuffer(width, height, format, &buffer);
    // A failed creation is logged with its status and answered with null.
    if (status != kCVReturnSuccess) {
        NSLog("Failed to create pixel buffer: %d", status);
        return nullptr;
    }
    return buffer;
}

}  // namespace

// Only forwards to TRVPixelBufferYUV::cropToRatio.
CMVideoDimensions TRVVideoYUVConverter::outputVideoDimens(CMVideoDimensions size, float ratio) {
    return TRVPixelBufferYUV::cropToRatio(size, ratio);
}

std::shared_ptr<TRVI420Buffer> TRVVideoYUVConverter::pixelBufferToI420(const CVPixelBufferRef& pixelBuffer) {
    // A null pixel buffer answers null before any lock is taken.
    if (!pixelBuffer) return nullptr;
    // The lock object lives until return, so convertLocked runs while it is held.
    TRVPixelBufferYUV::ReadLock lock(pixelBuffer);
    std::shared_ptr<TRVI420Buffer> i420;
    const int result = convertLocked(pixelBuffer, &i420);
    // Any non-zero result, from libyuv or an unsupported format, is logged and answered with null.
    if (result != 0) {
        NSLog("convert pixel buffer to i420 with error %d", result);
        return nullptr;
    }
    return i420;
}

std::shared_ptr<TRVI420Buffer> TRVVideoYUVConverter::pixelBufferToI420(const CVPixelBufferRef& pixelBuffer, float crop,
                                                                       CGRect cropRect, float scale, bool mirror,
                                                                       int64_t rotation) {
    if (!pixelBuffer) return nullptr;
    // The angle is checked before locking or converting, so an unsupported value costs no work;
    // the cast to libyuv's RotationMode at the end relies on libyuv's modes being these four
    // angles in degrees.
    if (rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270) {
        NSLog("unsupported rotation %lld", static_cast<long long>(rotation));
        return nullptr;
    }
    TRVPixelBufferYUV::ReadLock lock(pixelBuffer);
    std::shared_ptr<TRVI420Buffer> current;
    int result = convertLocked(pixelBuffer, &current);
    if (result != 0) {
        NSLog("convert pixel buffer to i420 with error %d", result);
        return nullptr;
    }
    const int fullWidth = w(current);
    const int fullHeight = h(current);

    // A ratio crop takes precedence: with crop non-zero, cropRect is never read.
    if (crop != 0.f) {
        const CMVideoDimensions target = outputVideoDimens(CMVideoDimensions{fullWidth, fullHeight}, crop);
        // The offsets centre the target, for example (1280 - 720) / 2 = 280.
        int offsetX = (fullWidth - target.width) / 2;
        int offsetY = (fullHeight - target.height) / 2;
        // An odd offset moves one pixel right or down to land on a chroma sample: a difference of
        // 6 gives 3, then 4, and 4 + 1278 = 1282 still fits in 1284.
        if (offsetX % 2) ++offsetX;
        if (offsetY % 2) ++offsetY;
        // When both offsets are 0 the crop is skipped and the picture keeps its full size, even
        // when a target side is one pixel shorter.
        if (offsetX != 0 || offsetY != 0) {
            // cropI420 needs the rectangle inside the source; a target larger than the picture
            // gives a negative offset and is refused here.
            if (target.width < 1 || target.height < 1 || offsetX + target.width > fullWidth ||
                offsetY + target.height > fullHeight) {
                NSLog("error convert pixel buffer to i420 with error %d", -1);
                return nullptr;
            }
            // The result replaces current.
            result = cropI420(current, offsetX, offsetY, target.width, target.height, &current);
            if (result != 0) {
                NSLog("error convert pixel buffer to i420 with error %d", result);
                return nullptr;
            }
        }
    } else if (std::trunc(cropRect.origin.x) != 0 || std::trunc(cropRect.origin.y) != 0 ||
               std::trunc(cropRect.size.width) != 0 || std::trunc(cropRect.size.height) != 0) {
        // (NaN compares unequal to 0, so a NaN rectangle is checked, and refused, here.)
        int x = 0, y = 0, width = 0, height = 0;
        // The rectangle is used only when some component truncates to non-zero: {0.4, 0.9, 0, 0}
        // counts as no crop.
        if (!checkedCropRect(cropRect, fullWidth, fullHeight, &x, &y, &width, &height)) {
            NSLog("convert i420 crop with error %d", -1);
            return nullptr;
        }
        result = cropI420(current, x, y, width, height, &current);
        if (result != 0) {
            NSLog("convert i420 crop with error %d", result);
            return nullptr;
        }
    }

    // Only exactly 1.0 skips scaling; any other value, NaN included, must pass the bounds below.
    if (scale != 1.0f) {
        // The product is formed in float: 1280 x 720 at 0.5 gives 640 x 360, while 720 at 0.001
        // gives 0.72, under one pixel, and is refused.
        const double scaledW = static_cast<double>(static_cast<float>(w(current)) * scale);
        const double scaledH = static_cast<double>(static_cast<float>(h(current)) * scale);
        if (!std::isfinite(scaledW) || !std::isfinite(scaledH) || scaledW < 1 || scaledH < 1 || scaledW > kMaxSide ||
            scaledH > kMaxSide) {
            NSLog("unusable scale %f", static_cast<double>(scale));
            return nullptr;
        }
        // The sides are truncated: 1280 x 0.333 is about 426.24, which becomes 426.
        auto scaled = std::make_shared<TRVI420Buffer>(static_cast<int>(scaledW), static_cast<int>(scaledH));
        // Bilinear scaling, reading and writing through each buffer's own strides.
        libyuv::I420Scale(current->dataY(), sy(current), current->dataU(), su(current), current->dataV(), sv(current),
                          w(current), h(current), scaled->dataY(), sy(scaled), scaled->dataU(), su(scaled),
                          scaled->dataV(), sv(scaled), w(scaled), h(scaled), libyuv::kFilterBilinear);
        current = std::move(scaled);
    }

    // The left-right mirror runs before rotation, so it flips along the unrotated picture's
    // horizontal axis.
    if (mirror) {
        auto mirrored = std::make_shared<TRVI420Buffer>(w(current), h(current));
        libyuv::I420Mirror(current->dataY(), sy(current), current->dataU(), su(current), current->dataV(), sv(current),
                           mirrored->dataY(), sy(mirrored), mirrored->dataU(), su(mirrored), mirrored->dataV(),
                           sv(mirrored), w(current), h(current));
        current = std::move(mirrored);
    }

    if (rotation != 0) {
        // 90 and 270 exchange the sides: 640 x 360 turned 90 degrees gives 360 x 640.
        const bool swap = rotation == 90 || rotation == 270;
        auto rotated = std::make_shared<TRVI420Buffer>(swap ? h(current) : w(current), swap ? w(current) : h(current));
        libyuv::I420Rotate(current->dataY(), sy(current), current->dataU(), su(current), current->dataV(), sv(current),
                           rotated->dataY(), sy(rotated), rotated->dataU(), su(rotated), rotated->dataV(), sv(rotated),
                           w(current), h(current), static_cast<libyuv::RotationMode>(rotation));
        current = std::move(rotated);
    }
    return current;
}

std::shared_ptr<TRVI420Buffer> TRVVideoYUVConverter::i420Copy(const std::shared_ptr<TRVI420Buffer>& buffer,
                                                              bool mirror) {
    // Null in, null out.
    if (!buffer) return nullptr;
    auto copy = std::make_shared<TRVI420Buffer>(w(buffer), h(buffer));
    // Plane by plane, so that a source with its own strides is copied as a picture.
    libyuv::I420Copy(buffer->dataY(), sy(buffer), buffer->dataU(), su(buffer), buffer->dataV(), sv(buffer), copy->dataY(),
                     sy(copy), copy->dataU(), su(copy), copy->dataV(), sv(copy), w(buffer), h(buffer));
    // Without mirror the copy is the answer; with it, a second buffer takes the mirrored picture
    // and the copy is released on return.
    if (!mirror) return copy;
    auto mirrored = std::make_shared<TRVI420Buffer>(w(copy), h(copy));
    libyuv::I420Mirror(copy->dataY(), sy(copy), copy->dataU(), su(copy), copy->dataV(), sv(copy), mirrored->dataY(),
                       sy(mirrored), mirrored->dataU(), su(mirrored), mirrored->dataV(), sv(mirrored), w(copy), h(copy));
    return mirrored;
}

CVPixelBufferRef TRVVideoYUVConverter::i420FrameToPixelBuffer(const std::shared_ptr<TRVI420Buffer>& buffer) {
    if (!buffer) return nullptr;
    using Failure = TRVPixelBufferYUV::NV12Result::Failure;
    // Creating, locking and converting all happen inside nv12FromI420; the failing stage selects
    // the log line, and its status is printed.
    auto result = TRVPixelBufferYUV::nv12FromI420(
        {buffer->dataY(), sy(buffer), buffer->dataU(), su(buffer), buffer->dataV(), sv(buffer)}, w(buffer), h(buffer));
    // Only Failure::None hands a buffer to the caller; the other cases log and end in null.
    switch (result.failure) {
        case Failure::None: return std::move(result.buffer);
        case Failure::Create: NSLog("Failed to create pixel buffer: %d", result.status); break;
        case Failure::Lock: NSLog("Failed to lock base address: %d", result.status); break;
        case Failure::Convert: NSLog("Error converting I420 VideoFrame to NV12: %d", result.status); break;
    }
    return nullptr;
}

CVPixelBufferRef TRVVideoYUVConverter::i420FrameToRGBPixelBuffer(const std::shared_ptr<TRVI420Buffer>& buffer) {
    if (!buffer) return nullptr;
    CVPixelBufferRef pixelBuffer = makeIOSurfaceBuffer(w(buffer), h(buffer), kCVPixelFormatType_32BGRA);
    if (!pixelBuffer) return nullptr;
    // The base address is locked so that the CPU can write the pixels below.
    const CVReturn status = CVPixelBufferLockBaseAddress(pixelBuffer, 0);
    if (status != kCVReturnSuccess) {
        NSLog("Failed to lock base address: %d", status);
        return nullptr;
    }
    // libyuv's ARGB is B, G, R, A in memory order, matching 32BGRA; the destination stride is the
    // buffer's own bytes per row, since rows may be padded beyond width x 4.
    const int result = libyuv::I420ToARGB(buffer->dataY(), sy(buffer), buffer->dataU(), su(buffer), buffer->dataV(),
                                          sv(buffer), static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(pixelBuffer)),
                                          static_cast<int>(CVPixelBufferGetBytesPerRow(pixelBuffer)), w(buffer),
                                          h(buffer));
    // The buffer is unlocked before the result is checked, so it is left unlocked on both the
    // success and the failure path.
    CVPixelBufferUnlockBaseAddress(pixelBuffer, 0);
    if (result != 0) {
        NSLog("Error converting I420 VideoFrame to BGRA: %d", result);
        return nullptr;
    }
    return pixelBuffer;
}

CMSampleBufferRef TRVVideoYUVConverter::pixelBufferToSampleBuffer(CVPixelBufferRef pixelBuffer, CMTime frameTime) {
    CMSampleBufferRef sampleBuffer;
    // The timing in CMSampleTimingInfo's field order: duration invalid, presentation time
    // frameTime, decode time invalid.
    const OSStatus status = TRVPixelBufferYUV::readySampleBuffer(
        std::move(pixelBuffer), CMSampleTimingInfo{kCMTimeInvalid, frameTime, kCMTimeInvalid}, &sampleBuffer);
    if (status != noErr) {
        NSLog("Failed to create sample buffer with error %d.", status);
        return nullptr;
    }
    return sampleBuffer;  // our reference to pixelBuffer ends here; the sample buffer holds its own
}

CMSampleBufferRef TRVVideoYUVConverter::pixelBufferToSampleBuffer(CVPixelBufferRef pixelBuffer) {
    CMSampleBufferRef sampleBuffer;
    // The time stamp comes from the wall clock inside the helper.
    const OSStatus status = TRVPixelBufferYUV::sampleBufferAtWallClock(std::move(pixelBuffer), &sampleBuffer);
    if (status != noErr) {
        NSLog("Failed to create sample buffer with error %d.", status);
        return nullptr;
    }
    return sampleBuffer;
}

CMSampleBufferRef TRVVideoYUVConverter::convertToSampleBuffer(const std::shared_ptr<TRVI420Buffer>& buffer,
                                                              CMTime frameTime) {
    // A null I420 buffer or a failed NV12 conversion ends here, before any sample buffer is made.
    CVPixelBufferRef pixelBuffer = i420FrameToPixelBuffer(buffer);
    if (!pixelBuffer) return nullptr;
    // The new pixel buffer is handed over, so the sample buffer ends up holding the reference.
    return pixelBufferToSampleBuffer(std::move(pixelBuffer), frameTime);
}

CMSampleBufferRef TRVVideoYUVConverter::convertToRGBSampleBuffer(const std::shared_ptr<TRVI420Buffer>& buffer,
                                                                 CMTime frameTime) {
    // The same chain, with a BGRA pixel buffer.
    CVPixelBufferRef pixelBuffer = i420FrameToRGBPixelBuffer(buffer);
    if (!pixelBuffer) return nullptr;
    return pixelBufferToSampleBuffer(std::move(pixelBuffer), frameTime);
}
