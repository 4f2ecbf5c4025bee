/*
 * Crops and scales a Core Video pixel buffer, either into another pixel buffer (cropAndScaleTo) or
 * into a new I420 picture (toI420). Both paths check hasValidGeometry before touching memory, hold
 * a read-only lock on the source around every read, and branch on the source format. The two
 * 32-bit RGB formats go through libyuv's ARGB scaler and RGB-to-I420 converters, and the two NV12
 * formats go through the NV12 scaling helpers. For RGB, toI420 first crops and scales into a
 * temporary buffer with cropAndScaleTo, then converts at the adapted size.
 */
#include "Video/TRVVideoBasic/Common/TRVPixelBuffer.h"

#include <libyuv/convert.h>
#include <libyuv/scale_argb.h>

#include "Platform/Foundation/NSLog.h"
#include "Video/TRVVideoBasic/Common/TRVMutableI420Buffer.h"
#include "Video/TRVVideoBasic/Vendors/TRVNV12Scaler.h"

namespace {

bool isNV12(OSType format) {
    return format == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange ||
           format == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
}
bool isRGB(OSType format) { return format == kCVPixelFormatType_32BGRA || format == kCVPixelFormatType_32ARGB; }
// Size of a 4:2:0 chroma dimension, rounded up: half(5) is 3 and half(4) is 2.
int64_t half(int64_t n) { return (n + 1) / 2; }
// A width or height must lie between 1 and kCVPixelBufferMaximumDimension; a 0 or negative size
// fails.
bool sizeInRange(int64_t n) { return n >= 1 && n <= static_cast<int64_t>(kCVPixelBufferMaximumDimension); }

}  // namespace

std::set<OSType> TRVPixelBuffer::supportedPixelFormats() {
    return {kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
            kCVPixelFormatType_32BGRA, kCVPixelFormatType_32ARGB};
}

TRVPixelBuffer::TRVPixelBuffer(CVPixelBufferRef pixelBuffer)
    : TRVPixelBuffer(pixelBuffer, static_cast<int64_t>(CVPixelBufferGetWidth(pixelBuffer)),
                     static_cast<int64_t>(CVPixelBufferGetHeight(pixelBuffer)),
                     static_cast<int64_t>(CVPixelBufferGetWidth(pixelBuffer)),
                     static_cast<int64_t>(CVPixelBufferGetHeight(pixelBuffer)), 0, 0) {}

TRVPixelBuffer::TRVPixelBuffer(CVPixelBufferRef pixelBuffer, int64_t adaptedWidth, int64_t adaptedHeight,
                               int64_t cropWidth, int64_t cropHeight, int64_t cropX, int64_t cropY)
    : TRVCroppedFrameBuffer(adaptedWidth, adaptedHeight, cropWidth, cropHeight, cropX, cropY,
                            static_cast<int64_t>(CVPixelBufferGetWidth(pixelBuffer)),
                            static_cast<int64_t>(CVPixelBufferGetHeight(pixelBuffer))),
      pixelBuffer_(std::move(pixelBuffer)) {}

// Writing the bound as cropX <= bufferWidth - cropWidth means no sum can overflow. For example, a
// 1920 x 1080 buffer with a 1280 x 720 crop accepts an origin up to (640, 360) and refuses (642,
// 360).
bool TRVPixelBuffer::hasValidGeometry() const {
    return pixelBuffer_ && cropWidth() >= 1 && cropHeight() >= 1 && cropX() >= 0 && cropY() >= 0 &&
           cropX() <= bufferWidth() - cropWidth() && cropY() <= bufferHeight() - cropHeight() && sizeInRange(width()) &&
           sizeInRange(height());
}

bool TRVPixelBuffer::requiresCropping() const {
    return cropWidth() != bufferWidth() || cropHeight() != bufferHeight();
}

bool TRVPixelBuffer::requiresScalingToWidth(int64_t width, int64_t height) const {
    return cropWidth() != width || cropHeight() != height;
}

size_t TRVPixelBuffer::bufferSizeForCroppingAndScalingToWidth(int64_t width, int64_t height) const {
    if (!isNV12(CVPixelBufferGetPixelFormatType(pixelBuffer_))) return 0;
    if (width < 0 || height < 0 || cropWidth() < 0 || cropHeight() < 0) return 0;
    // RGB sources and negative sizes answered 0 above. Worked example: a 1280 x 720 crop scaled to
    // 640 x 360 needs 2 * (180 * 320 + 360 * 640) = 576000 bytes, which equals two half-size
    // chroma planes at each of the two sizes.
    return static_cast<size_t>(2 * (half(height) * half(width) + half(cropHeight()) * half(cropWidth())));
}

bool TRVPixelBuffer::cropAndScaleTo(const CVPixelBufferRef& outputPixelBuffer, uint8_t* tmpBuffer) {
    const OSType format = CVPixelBufferGetPixelFormatType(pixelBuffer_);
    // The output must share the source's 32-bit format, because ARGBScale moves 4-byte pixels
    // without reordering their bytes.
    if (isRGB(format)) {
        if (CVPixelBufferGetPixelFormatType(outputPixelBuffer) != format) {
            NSLog("pixel format not same");
            return true;
        }
        if (!hasValidGeometry()) {
            NSLog("crop rectangle outside the pixel buffer");
            return true;
        }
        CVPixelBufferLockBaseAddress(outputPixelBuffer, 0);
        CVPixelBufferLockBaseAddress(pixelBuffer_, kCVPixelBufferLock_ReadOnly);
        const int srcStride = static_cast<int>(CVPixelBufferGetBytesPerRow(pixelBuffer_));
        // Start of the crop rectangle: cropY rows down and cropX 4-byte pixels across.
        const auto* src = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(pixelBuffer_)) +
                          cropY() * srcStride + cropX() * 4;
        // The box filter maps the crop onto the output's full width and height, so a different
        // aspect ratio stretches the picture.
        libyuv::ARGBScale(src, srcStride, static_cast<int>(cropWidth()), static_cast<int>(cropHeight()),
                          static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(outputPixelBuffer)),
                          static_cast<int>(CVPixelBufferGetBytesPerRow(outputPixelBuffer)),
                          static_cast<int>(CVPixelBufferGetWidth(outputPixelBuffer)),
                          static_cast<int>(CVPixelBufferGetHeight(outputPixelBuffer)), libyuv::kFilterBox);
        CVPixelBufferUnlockBaseAddress(pixelBuffer_, kCVPixelBufferLock_ReadOnly);
        CVPixelBufferUnlockBaseAddress(outputPixelBuffer, 0);
        return true;
    }
    if (isNV12(format)) {
        const auto dstWidth = static_cast<int64_t>(CVPixelBufferGetWidth(outputPixelBuffer));
        const auto dstHeight = static_cast<int64_t>(CVPixelBufferGetHeight(outputPixelBuffer));
        // An empty destination is treated as done before any format or geometry check.
        if (dstWidth == 0 || dstHeight == 0) return true;
        if (!isNV12(CVPixelBufferGetPixelFormatType(outputPixelBuffer))) {
            NSLog("Unsupported pixel format.");
            return true;
        }
        // Scratch memory is required only when the crop size differs from the destination size;
        // when the sizes are equal, tmpBuffer may be null.
        if (!tmpBuffer && requiresScalingToWidth(dstWidth, dstHeight)) {
            NSLog("Unsupported NULL");
            return true;
        }
        if (!hasValidGeometry()) {
            NSLog("crop rectangle outside the pixel buffer");
            return true;
        }
        // Only this lock's result is checked; when it fails, neither buffer has been touched.
        const CVReturn status = CVPixelBufferLockBaseAddress(outputPixelBuffer, 0);
        if (status != kCVReturnSuccess) {
            NSLog("Failed to lock base address: %d", status);
            return true;
        }
        CVPixelBufferLockBaseAddress(pixelBuffer_, kCVPixelBufferLock_ReadOnly);
        const int strideY = static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(pixelBuffer_, 0));
        const int strideUV = static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(pixelBuffer_, 1));
        const auto* srcY = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pixelBuffer_, 0)) +
                           cropY() * strideY + cropX();
        // The interleaved chroma plane has half the rows and one U, V byte pair for every two
        // pixels. So cropY is halved for the row, but cropX stays a byte offset: origin (640, 360)
        // starts luma at row 360, column 640, and chroma at row 180, byte 640.
        const auto* srcUV = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pixelBuffer_, 1)) +
                            cropY() / 2 * strideUV + cropX();
        // Scales luma and interleaved chroma from the crop size straight into the destination's
        // two planes, passing tmpBuffer through.
        trv::NV12Scale(tmpBuffer, srcY, strideY, srcUV, strideUV, static_cast<int>(cropWidth()),
                       static_cast<int>(cropHeight()),
                       static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(outputPixelBuffer, 0)),
                       static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(outputPixelBuffer, 0)),
                       static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(outputPixelBuffer, 1)),
                       static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(outputPixelBuffer, 1)),
                       static_cast<int>(dstWidth), static_cast<int>(dstHeight));
        CVPixelBufferUnlockBaseAddress(pixelBuffer_, kCVPixelBufferLock_ReadOnly);
        CVPixelBufferUnlockBaseAddress(outputPixelBuffer, 0);
        return true;
    }
    NSLog("Unsupported pixel format.");
    return true;
}

std::shared_ptr<TRVI420Buffer> TRVPixelBuffer::toI420() {
    const OSType format = CVPixelBufferGetPixelFormatType(pixelBuffer_);
    // An out-of-range adapted size answers an empty 0 x 0 picture; a valid size with a bad crop
    // answers a black picture of the adapted size.
    if (!sizeInRange(width()) || !sizeInRange(height())) {
        NSLog("adapted size %lld x %lld out of range", static_cast<long long>(width()), static_cast<long long>(height()));
        return std::make_shared<TRVMutableI420Buffer>(0, 0);
    }
    auto i420 = std::make_shared<TRVMutableI420Buffer>(width(), height());
    if (!hasValidGeometry()) {
        NSLog("crop rectangle outside the pixel buffer");
        i420->fillBlack();
        return i420;
    }
    const int dstWidth = static_cast<int>(width());
    const int dstHeight = static_cast<int>(height());
    // This lock is held across both format branches and released once at the end; the only early
    // return after it, on a failed CVPixelBufferCreate, releases it itself.
    CVPixelBufferLockBaseAddress(pixelBuffer_, kCVPixelBufferLock_ReadOnly);
    if (isRGB(format)) {
        CVPixelBufferRef source = pixelBuffer_;
        CVPixelBufferRef temporary;
        // A temporary is needed only when the crop is not the whole buffer or its size differs
        // from the adapted size; otherwise the whole source already has the adapted size and is
        // converted directly.
        if (requiresCropping() || requiresScalingToWidth(width(), height())) {
            CVPixelBufferAttributes attributes;
            if (CVPixelBufferCreate(static_cast<size_t>(width()), static_cast<size_t>(height()), format, &attributes,
                                    &temporary) != kCVReturnSuccess) {
                CVPixelBufferUnlockBaseAddress(pixelBuffer_, kCVPixelBufferLock_ReadOnly);
                i420->fillBlack();
                return i420;
            }
            // The temporary has the source's format and the adapted size, so cropAndScaleTo takes
            // its RGB branch, which needs no scratch buffer.
            cropAndScaleTo(temporary, nullptr);
            CVPixelBufferLockBaseAddress(temporary, kCVPixelBufferLock_ReadOnly);
            source = temporary;
        }
        const auto* src = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(source));
        const int stride = static_cast<int>(CVPixelBufferGetBytesPerRow(source));
        // libyuv names formats by the 32-bit word: its "BGRA" is memory order A, R, G, B.
        auto convert = format == kCVPixelFormatType_32ARGB ? libyuv::BGRAToI420 : libyuv::ARGBToI420;
        // Converts dstWidth x dstHeight pixels, the adapted size, from whichever buffer holds the
        // picture at that size.
        convert(src, stride, i420->mutableDataY(), static_cast<int>(i420->strideY()), i420->mutableDataU(),
                static_cast<int>(i420->strideU()), i420->mutableDataV(), static_cast<int>(i420->strideV()), dstWidth,
                dstHeight);
        if (temporary) CVPixelBufferUnlockBaseAddress(temporary, kCVPixelBufferLock_ReadOnly);
    } else if (isNV12(format)) {
        const int strideY = static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(pixelBuffer_, 0));
        const int strideUV = static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(pixelBuffer_, 1));
        const auto* srcY = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pixelBuffer_, 0)) +
                           cropY() * strideY + cropX();
        const auto* srcUV = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pixelBuffer_, 1)) +
                            cropY() / 2 * strideUV + cropX();
        // Crops and scales in one step, straight from the two NV12 planes into the three I420
        // planes, with no temporary pixel buffer.
        trv::NV12ToI420Scaler scaler;
        scaler.NV12ToI420Scale(srcY, strideY, srcUV, strideUV, static_cast<int>(cropWidth()),
                               static_cast<int>(cropHeight()), i420->mutableDataY(), static_cast<int>(i420->strideY()),
                               i420->mutableDataU(), static_cast<int>(i420->strideU()), i420->mutableDataV(),
                               static_cast<int>(i420->strideV()), dstWidth, dstHeight);
    } else {
        NSLog("Unsupported pixel format.");
        // Reached only for a format outside supportedPixelFormats; the picture is still returned,
        // filled black.
        i420->fillBlack();
    }
    CVPixelBufferUnlockBaseAddress(pixelBuffer_, kCVPixelBufferLock_ReadOnly);
    return i420;
}
