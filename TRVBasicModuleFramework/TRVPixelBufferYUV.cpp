/*
 * Wraps the libyuv and Core Video calls that pixel-buffer converters share. toI420 reads a buffer
 * the caller has already locked, typically through ReadLock, and writes its picture into I420
 * planes the caller owns. nv12FromI420 goes the other way: it fills a newly created
 * IOSurface-backed buffer, which it locks and unlocks itself. cropToRatio only computes a size,
 * and the two sample-buffer helpers wrap a finished pixel buffer with a format description and
 * timing.
 */
#include "TRVBasicModuleFramework/TRVPixelBufferYUV.h"

#include <libyuv/convert.h>
#include <libyuv/convert_from.h>

#include <chrono>
#include <utility>

namespace TRVPixelBufferYUV {

ReadLock::ReadLock(CVPixelBufferRef buffer) : buffer_(std::move(buffer)) {
    // locked_ records whether the lock took, so the destructor unlocks only a buffer it actually
    // locked and callers can check locked() before touching memory.
    locked_ = CVPixelBufferLockBaseAddress(buffer_, kCVPixelBufferLock_ReadOnly) == kCVReturnSuccess;
}

ReadLock::~ReadLock() {
    if (locked_) CVPixelBufferUnlockBaseAddress(buffer_, kCVPixelBufferLock_ReadOnly);
}

bool isNV12(OSType format) {
    return format == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange ||
           format == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
}

// Plane 0 is the luma plane, which carries the full picture size for NV12; the chroma plane is
// half that.
CMVideoDimensions pictureSize(const CVPixelBufferRef& buffer) {
    const bool planar = CVPixelBufferIsPlanar(buffer);
    return CMVideoDimensions{
        static_cast<int32_t>(planar ? CVPixelBufferGetWidthOfPlane(buffer, 0) : CVPixelBufferGetWidth(buffer)),
        static_cast<int32_t>(planar ? CVPixelBufferGetHeightOfPlane(buffer, 0) : CVPixelBufferGetHeight(buffer))};
}

// The buffer must already be locked for reading, and its format picks the libyuv routine; any
// other format returns -1 without writing dst. dst must hold the I420 layout for the picture size:
// a full-size Y plane, and U and V planes of half the width and half the height, rounded up.
int toI420(const CVPixelBufferRef& locked, const I420Planes& dst) {
    const OSType format = CVPixelBufferGetPixelFormatType(locked);
    const CMVideoDimensions size = pictureSize(locked);
    if (format == kCVPixelFormatType_32BGRA) {
        // B, G, R, A in memory is libyuv's little-endian "ARGB".
        const auto* base = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(locked));
        if (!base) return -1;
        return libyuv::ARGBToI420(base, static_cast<int>(CVPixelBufferGetBytesPerRow(locked)), dst.y, dst.strideY,
                                  dst.u, dst.strideU, dst.v, dst.strideV, size.width, size.height);
    }
    if (isNV12(format)) {
        const auto* y = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(locked, 0));
        const auto* uv = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(locked, 1));
        if (!y || !uv) return -1;
        return libyuv::NV12ToI420(y, static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(locked, 0)), uv,
                                  static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(locked, 1)), dst.y, dst.strideY,
                                  dst.u, dst.strideU, dst.v, dst.strideV, size.width, size.height);
    }
    return -1;
}

CMVideoDimensions cropToRatio(CMVideoDimensions size, float ratio) {
    // NaN fails both tests and leaves the size as it is.
    if (!(ratio > 0.f && ratio <= 1.f)) return size;
    int32_t width = size.width;
    int32_t height = size.height;
    const auto fw = static_cast<float>(width);
    const auto fh = static_cast<float>(height);
    // The orientation is kept: a portrait or square size is cropped so that width : height equals
    // ratio, a landscape one so that height : width does, trimming whichever side is too long.
    // Example, 1920x1080 at 0.75: 1920*0.75 = 1440 > 1080, so width becomes 1080/0.75 = 1440,
    // giving 1440x1080. A square 1000x1000 at 0.5 gives 500x1000.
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
    // Rounding each side down to even keeps the 4:2:0 chroma planes whole, so 1081 becomes 1080.
    return CMVideoDimensions{width / 2 * 2, height / 2 * 2};
}

CVReturn createIOSurfaceBuffer(int width, int height, OSType format, CVPixelBufferRef* out) {
    CVPixelBufferAttributes attributes;
    attributes.ioSurfaceBacked = true;
    return CVPixelBufferCreate(static_cast<size_t>(width), static_cast<size_t>(height), format, &attributes, out);
}

NV12Result nv12FromI420(const ConstI420Planes& src, int width, int height) {
    NV12Result result;
    CVPixelBufferRef buffer;
    result.status = createIOSurfaceBuffer(width, height, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, &buffer);
    if (result.status != kCVReturnSuccess) {
        result.failure = NV12Result::Failure::Create;
        return result;
    }
    // Flag 0 takes a read-write lock, since libyuv writes both planes.
    result.status = CVPixelBufferLockBaseAddress(buffer, 0);
    if (result.status != kCVReturnSuccess) {
        result.failure = NV12Result::Failure::Lock;
        return result;
    }
    result.status = libyuv::I420ToNV12(src.y, src.strideY, src.u, src.strideU, src.v, src.strideV,
                                       static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0)),
                                       static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(buffer, 0)),
                                       static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1)),
                                       static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(buffer, 1)), width, height);
    // The unlock comes before the status check so that a failed conversion does not leave the
    // buffer locked. From here on, status holds libyuv's code (0 on success) instead of a
    // CVReturn.
    CVPixelBufferUnlockBaseAddress(buffer, 0);
    if (result.status != 0) {
        result.failure = NV12Result::Failure::Convert;
        return result;
    }
    result.buffer = std::move(buffer);
    return result;
}

OSStatus readySampleBuffer(CVPixelBufferRef pixelBuffer, const CMSampleTimingInfo& timing, CMSampleBufferRef* out) {
    CMVideoFormatDescriptionRef description;
    const OSStatus status = CMVideoFormatDescriptionCreateForImageBuffer(pixelBuffer, &description);
    if (status != noErr) return status;
    return CMSampleBufferCreateReadyWithImageBuffer(std::move(pixelBuffer), description, &timing, out);
}

OSStatus sampleBufferAtWallClock(CVPixelBufferRef pixelBuffer, CMSampleBufferRef* out) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // A timescale of 1,000,000,000 makes one CMTime unit one nanosecond, so the count goes in
    // unchanged.
    const CMTime wallClock = CMTimeMake(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(), 1000000000);
    return readySampleBuffer(std::move(pixelBuffer), CMSampleTimingInfo{wallClock, wallClock, kCMTimeInvalid}, out);
}

}  // namespace TRVPixelBufferYUV
