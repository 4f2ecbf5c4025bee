#include "Video/TRVVideoBasic/Common/TRVVideoYUVConverter.h"

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>
#include <libyuv/planar_functions.h>
#include <libyuv/rotate.h>
#include <libyuv/scale.h>
#include <libyuv/video_common.h>

#include <chrono>
#include <cmath>

#include "Platform/Foundation/NSLog.h"

namespace {

constexpr double kMaxSide = static_cast<double>(kCVPixelBufferMaximumDimension);

bool isNV12(OSType format) {
    return format == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange ||
           format == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
}

int w(const std::shared_ptr<TRVI420Buffer>& b) { return static_cast<int>(b->width()); }
int h(const std::shared_ptr<TRVI420Buffer>& b) { return static_cast<int>(b->height()); }
int sy(const std::shared_ptr<TRVI420Buffer>& b) { return static_cast<int>(b->strideY()); }
int su(const std::shared_ptr<TRVI420Buffer>& b) { return static_cast<int>(b->strideU()); }
int sv(const std::shared_ptr<TRVI420Buffer>& b) { return static_cast<int>(b->strideV()); }

// Locks a pixel buffer for reading for the scope.
class ReadLock {
public:
    explicit ReadLock(const CVPixelBufferRef& buffer) : buffer_(buffer) {
        CVPixelBufferLockBaseAddress(buffer_, kCVPixelBufferLock_ReadOnly);
    }
    ~ReadLock() { CVPixelBufferUnlockBaseAddress(buffer_, kCVPixelBufferLock_ReadOnly); }
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

private:
    const CVPixelBufferRef& buffer_;
};

// Converts a locked buffer at its full size; 0 or the libyuv / format error.
int convertLocked(const CVPixelBufferRef& pixelBuffer, std::shared_ptr<TRVI420Buffer>* out) {
    const OSType format = CVPixelBufferGetPixelFormatType(pixelBuffer);
    const bool planar = CVPixelBufferIsPlanar(pixelBuffer);
    const int width = static_cast<int>(planar ? CVPixelBufferGetWidthOfPlane(pixelBuffer, 0) : CVPixelBufferGetWidth(pixelBuffer));
    const int height =
        static_cast<int>(planar ? CVPixelBufferGetHeightOfPlane(pixelBuffer, 0) : CVPixelBufferGetHeight(pixelBuffer));
    auto i420 = std::make_shared<TRVI420Buffer>(width, height);
    int result = -1;
    if (format == kCVPixelFormatType_32BGRA) {
        result = libyuv::ARGBToI420(static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(pixelBuffer)),
                                    static_cast<int>(CVPixelBufferGetBytesPerRow(pixelBuffer)), i420->dataY(), sy(i420),
                                    i420->dataU(), su(i420), i420->dataV(), sv(i420), width, height);
    } else if (isNV12(format)) {
        result = libyuv::NV12ToI420(static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pixelBuffer, 0)),
                                    static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(pixelBuffer, 0)),
                                    static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pixelBuffer, 1)),
                                    static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(pixelBuffer, 1)), i420->dataY(),
                                    sy(i420), i420->dataU(), su(i420), i420->dataV(), sv(i420), width, height);
    }
    if (result == 0) *out = std::move(i420);
    return result;
}

// Cuts width x height at (x, y) out of a tight I420 buffer. x and y are even and the rectangle
// lies inside the source (checked by the callers).
int cropI420(const std::shared_ptr<TRVI420Buffer>& source, int x, int y, int width, int height,
             std::shared_ptr<TRVI420Buffer>* out) {
    auto cropped = std::make_shared<TRVI420Buffer>(width, height);
    const size_t sampleSize = static_cast<size_t>(source->i420DataLength());
    const int result = libyuv::ConvertToI420(source->data(), sampleSize, cropped->dataY(), sy(cropped), cropped->dataU(),
                                             su(cropped), cropped->dataV(), sv(cropped), x, y, w(source), h(source),
                                             width, height, libyuv::kRotate0, libyuv::FOURCC_I420);
    if (result == 0) *out = std::move(cropped);
    return result;
}

// A crop rectangle from outside, made safe for 4:2:0: finite, inside the picture, at least one
// pixel, origin even. False when it cannot be.
bool checkedCropRect(CGRect rect, int pictureWidth, int pictureHeight, int* x, int* y, int* width, int* height) {
    const double values[4] = {rect.origin.x, rect.origin.y, rect.size.width, rect.size.height};
    for (double v : values)
        if (!std::isfinite(v) || v < 0 || v > kMaxSide) return false;
    *x = static_cast<int>(rect.origin.x) & ~1;
    *y = static_cast<int>(rect.origin.y) & ~1;
    *width = static_cast<int>(rect.size.width);
    *height = static_cast<int>(rect.size.height);
    return *width >= 1 && *height >= 1 && *x + *width <= pictureWidth && *y + *height <= pictureHeight;
}

CVPixelBufferRef makeIOSurfaceBuffer(int width, int height, OSType format) {
    CVPixelBufferAttributes attributes;
    attributes.ioSurfaceBacked = true;
    CVPixelBufferRef buffer;
    const CVReturn status =
        CVPixelBufferCreate(static_cast<size_t>(width), static_cast<size_t>(height), format, &attributes, &buffer);
    if (status != kCVReturnSuccess) {
        NSLog("Failed to create pixel buffer: %d", status);
        return nullptr;
    }
    return buffer;
}

}  // namespace

CMVideoDimensions TRVVideoYUVConverter::outputVideoDimens(CMVideoDimensions size, float ratio) {
    // NaN fails both tests and leaves the size as it is.
    if (!(ratio > 0.f && ratio <= 1.f)) return size;
    int32_t width = size.width;
    int32_t height = size.height;
    const auto fw = static_cast<float>(width);
    const auto fh = static_cast<float>(height);
    if (width <= height) {
        if (fh * ratio > fw)
            height = static_cast<int32_t>(fw / ratio);
        else
            width = static_cast<int32_t>(fh * ratio);
    } else {
        if (fw * ratio > fh)
            width = static_cast<int32_t>(fh / ratio);
        else
            height = static_cast<int32_t>(fw * ratio);
    }
    return CMVideoDimensions{width / 2 * 2, height / 2 * 2};
}

std::shared_ptr<TRVI420Buffer> TRVVideoYUVConverter::pixelBufferToI420(const CVPixelBufferRef& pixelBuffer) {
    if (!pixelBuffer) return nullptr;
    ReadLock lock(pixelBuffer);
    std::shared_ptr<TRVI420Buffer> i420;
    const int result = convertLocked(pixelBuffer, &i420);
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
    if (rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270) {
        NSLog("unsupported rotation %lld", static_cast<long long>(rotation));
        return nullptr;
    }
    ReadLock lock(pixelBuffer);
    std::shared_ptr<TRVI420Buffer> current;
    int result = convertLocked(pixelBuffer, &current);
    if (result != 0) {
        NSLog("convert pixel buffer to i420 with error %d", result);
        return nullptr;
    }
    const int fullWidth = w(current);
    const int fullHeight = h(current);

    if (crop != 0.f) {
        const CMVideoDimensions target = outputVideoDimens(CMVideoDimensions{fullWidth, fullHeight}, crop);
        int offsetX = (fullWidth - target.width) / 2;
        int offsetY = (fullHeight - target.height) / 2;
        if (offsetX % 2) ++offsetX;
        if (offsetY % 2) ++offsetY;
        if (offsetX != 0 || offsetY != 0) {
            if (target.width < 1 || target.height < 1 || offsetX + target.width > fullWidth ||
                offsetY + target.height > fullHeight) {
                NSLog("error convert pixel buffer to i420 with error %d", -1);
                return nullptr;
            }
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

    if (scale != 1.0f) {
        const double scaledW = static_cast<double>(static_cast<float>(w(current)) * scale);
        const double scaledH = static_cast<double>(static_cast<float>(h(current)) * scale);
        if (!std::isfinite(scaledW) || !std::isfinite(scaledH) || scaledW < 1 || scaledH < 1 || scaledW > kMaxSide ||
            scaledH > kMaxSide) {
            NSLog("unusable scale %f", static_cast<double>(scale));
            return nullptr;
        }
        auto scaled = std::make_shared<TRVI420Buffer>(static_cast<int>(scaledW), static_cast<int>(scaledH));
        libyuv::I420Scale(current->dataY(), sy(current), current->dataU(), su(current), current->dataV(), sv(current),
                          w(current), h(current), scaled->dataY(), sy(scaled), scaled->dataU(), su(scaled),
                          scaled->dataV(), sv(scaled), w(scaled), h(scaled), libyuv::kFilterBilinear);
        current = std::move(scaled);
    }

    if (mirror) {
        auto mirrored = std::make_shared<TRVI420Buffer>(w(current), h(current));
        libyuv::I420Mirror(current->dataY(), sy(current), current->dataU(), su(current), current->dataV(), sv(current),
                           mirrored->dataY(), sy(mirrored), mirrored->dataU(), su(mirrored), mirrored->dataV(),
                           sv(mirrored), w(current), h(current));
        current = std::move(mirrored);
    }

    if (rotation != 0) {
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
    if (!buffer) return nullptr;
    auto copy = std::make_shared<TRVI420Buffer>(w(buffer), h(buffer));
    // Plane by plane, so that a source with its own strides is copied as a picture.
    libyuv::I420Copy(buffer->dataY(), sy(buffer), buffer->dataU(), su(buffer), buffer->dataV(), sv(buffer), copy->dataY(),
                     sy(copy), copy->dataU(), su(copy), copy->dataV(), sv(copy), w(buffer), h(buffer));
    if (!mirror) return copy;
    auto mirrored = std::make_shared<TRVI420Buffer>(w(copy), h(copy));
    libyuv::I420Mirror(copy->dataY(), sy(copy), copy->dataU(), su(copy), copy->dataV(), sv(copy), mirrored->dataY(),
                       sy(mirrored), mirrored->dataU(), su(mirrored), mirrored->dataV(), sv(mirrored), w(copy), h(copy));
    return mirrored;
}

CVPixelBufferRef TRVVideoYUVConverter::i420FrameToPixelBuffer(const std::shared_ptr<TRVI420Buffer>& buffer) {
    if (!buffer) return nullptr;
    CVPixelBufferRef pixelBuffer =
        makeIOSurfaceBuffer(w(buffer), h(buffer), kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
    if (!pixelBuffer) return nullptr;
    const CVReturn status = CVPixelBufferLockBaseAddress(pixelBuffer, 0);
    if (status != kCVReturnSuccess) {
        NSLog("Failed to lock base address: %d", status);
        return nullptr;
    }
    const int result = libyuv::I420ToNV12(
        buffer->dataY(), sy(buffer), buffer->dataU(), su(buffer), buffer->dataV(), sv(buffer),
        static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pixelBuffer, 0)),
        static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(pixelBuffer, 0)),
        static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pixelBuffer, 1)),
        static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(pixelBuffer, 1)), w(buffer), h(buffer));
    CVPixelBufferUnlockBaseAddress(pixelBuffer, 0);
    if (result != 0) {
        NSLog("Error converting I420 VideoFrame to NV12: %d", result);
        return nullptr;
    }
    return pixelBuffer;
}

CVPixelBufferRef TRVVideoYUVConverter::i420FrameToRGBPixelBuffer(const std::shared_ptr<TRVI420Buffer>& buffer) {
    if (!buffer) return nullptr;
    CVPixelBufferRef pixelBuffer = makeIOSurfaceBuffer(w(buffer), h(buffer), kCVPixelFormatType_32BGRA);
    if (!pixelBuffer) return nullptr;
    const CVReturn status = CVPixelBufferLockBaseAddress(pixelBuffer, 0);
    if (status != kCVReturnSuccess) {
        NSLog("Failed to lock base address: %d", status);
        return nullptr;
    }
    const int result = libyuv::I420ToARGB(buffer->dataY(), sy(buffer), buffer->dataU(), su(buffer), buffer->dataV(),
                                          sv(buffer), static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(pixelBuffer)),
                                          static_cast<int>(CVPixelBufferGetBytesPerRow(pixelBuffer)), w(buffer),
                                          h(buffer));
    CVPixelBufferUnlockBaseAddress(pixelBuffer, 0);
    if (result != 0) {
        NSLog("Error converting I420 VideoFrame to BGRA: %d", result);
        return nullptr;
    }
    return pixelBuffer;
}

CMSampleBufferRef TRVVideoYUVConverter::pixelBufferToSampleBuffer(CVPixelBufferRef pixelBuffer, CMTime frameTime) {
    CMSampleTimingInfo timing{kCMTimeInvalid, frameTime, kCMTimeInvalid};
    CMVideoFormatDescriptionRef description;
    OSStatus status = CMVideoFormatDescriptionCreateForImageBuffer(pixelBuffer, &description);
    CMSampleBufferRef sampleBuffer;
    if (status == noErr) status = CMSampleBufferCreateForImageBuffer(pixelBuffer, true, description, &timing, &sampleBuffer);
    if (status != noErr) {
        NSLog("Failed to create sample buffer with error %d.", status);
        return nullptr;
    }
    return sampleBuffer;  // our reference to pixelBuffer ends here; the sample buffer holds its own
}

CMSampleBufferRef TRVVideoYUVConverter::pixelBufferToSampleBuffer(CVPixelBufferRef pixelBuffer) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const CMTime wallClock = CMTimeMake(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(), 1000000000);
    CMSampleTimingInfo timing{wallClock, wallClock, kCMTimeInvalid};
    CMVideoFormatDescriptionRef description;
    OSStatus status = CMVideoFormatDescriptionCreateForImageBuffer(pixelBuffer, &description);
    CMSampleBufferRef sampleBuffer;
    if (status == noErr) status = CMSampleBufferCreateReadyWithImageBuffer(pixelBuffer, description, &timing, &sampleBuffer);
    if (status != noErr) {
        NSLog("Failed to create sample buffer with error %d.", status);
        return nullptr;
    }
    return sampleBuffer;
}

CMSampleBufferRef TRVVideoYUVConverter::convertToSampleBuffer(const std::shared_ptr<TRVI420Buffer>& buffer,
                                                              CMTime frameTime) {
    CVPixelBufferRef pixelBuffer = i420FrameToPixelBuffer(buffer);
    if (!pixelBuffer) return nullptr;
    return pixelBufferToSampleBuffer(std::move(pixelBuffer), frameTime);
}

CMSampleBufferRef TRVVideoYUVConverter::convertToRGBSampleBuffer(const std::shared_ptr<TRVI420Buffer>& buffer,
                                                                 CMTime frameTime) {
    CVPixelBufferRef pixelBuffer = i420FrameToRGBPixelBuffer(buffer);
    if (!pixelBuffer) return nullptr;
    return pixelBufferToSampleBuffer(std::move(pixelBuffer), frameTime);
}
