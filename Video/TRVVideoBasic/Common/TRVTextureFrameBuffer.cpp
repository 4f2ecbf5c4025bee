/*
 * Turns a texture-held picture into I420 by way of a BGRA pixel buffer. toI420 creates the buffer
 * at the adapted size once, locks it writable while the subclass's readPixels fills it, then locks
 * it read-only and converts it with libyuv. Later calls reuse the same buffer and stride, so each
 * call overwrites the previous pixels.
 */
#include "Video/TRVVideoBasic/Common/TRVTextureFrameBuffer.h"

#include <libyuv/convert.h>

#include "Platform/Foundation/NSLog.h"
#include "TRVBasicModuleFramework/TRVPixelBufferYUV.h"
#include "Video/TRVVideoBasic/Common/TRVMutableI420Buffer.h"

namespace {
bool sizeInRange(int64_t n) { return n >= 1 && n <= static_cast<int64_t>(kCVPixelBufferMaximumDimension); }
}  // namespace

// Passing the adapted size as the buffer size makes bufferWidth and bufferHeight equal width and
// height.
TRVTextureFrameBuffer::TRVTextureFrameBuffer(int64_t adaptedWidth, int64_t adaptedHeight, int64_t cropWidth,
                                             int64_t cropHeight, int64_t cropX, int64_t cropY)
    : TRVCroppedFrameBuffer(adaptedWidth, adaptedHeight, cropWidth, cropHeight, cropX, cropY, adaptedWidth,
                            adaptedHeight) {}

std::shared_ptr<TRVI420Buffer> TRVTextureFrameBuffer::toI420() {
    if (!sizeInRange(width()) || !sizeInRange(height())) return std::make_shared<TRVMutableI420Buffer>(0, 0);
    if (!pixelBuffer_) {
        const CVReturn status = TRVPixelBufferYUV::createIOSurfaceBuffer(static_cast<int>(width()), static_cast<int>(height()),
                                                                         kCVPixelFormatType_32BGRA, &pixelBuffer_);
        if (status != kCVReturnSuccess) NSLog("%d", status);
        // The stride is cached from the buffer and may exceed width * 4; both readPixels and the
        // conversion use it.
        bytesPerRow_ = static_cast<int64_t>(CVPixelBufferGetBytesPerRow(pixelBuffer_));
    }
    auto i420 = std::make_shared<TRVMutableI420Buffer>(width(), height());
    if (!pixelBuffer_) {
        i420->fillBlack();
        return i420;
    }
    CVPixelBufferLockBaseAddress(pixelBuffer_, 0);
    const bool read = readPixels(static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(pixelBuffer_)), bytesPerRow_);
    CVPixelBufferUnlockBaseAddress(pixelBuffer_, 0);
    if (!read) {
        i420->fillBlack();
        return i420;
    }
    CVPixelBufferLockBaseAddress(pixelBuffer_, kCVPixelBufferLock_ReadOnly);
    // libyuv's ARGB is memory order B, G, R, A, which is the layout readPixels writes.
    libyuv::ARGBToI420(static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(pixelBuffer_)),
                       static_cast<int>(bytesPerRow_), i420->mutableDataY(), static_cast<int>(i420->strideY()),
                       i420->mutableDataU(), static_cast<int>(i420->strideU()), i420->mutableDataV(),
                       static_cast<int>(i420->strideV()), static_cast<int>(width()), static_cast<int>(height()));
    CVPixelBufferUnlockBaseAddress(pixelBuffer_, kCVPixelBufferLock_ReadOnly);
    return i420;
}
