#include "Video/TRVVideoBasic/Common/TRVMTLTexture.h"

#include <libyuv/convert.h>

#include "Platform/Foundation/NSLog.h"
#include "Video/TRVVideoBasic/Common/TRVMutableI420Buffer.h"

namespace {
bool sizeInRange(int64_t n) { return n >= 1 && n <= static_cast<int64_t>(kCVPixelBufferMaximumDimension); }
}  // namespace

TRVMTLTexture::TRVMTLTexture(std::shared_ptr<MTLTexture> mtlTexture)
    : TRVMTLTexture(mtlTexture, mtlTexture ? static_cast<int64_t>(mtlTexture->width()) : 0,
                    mtlTexture ? static_cast<int64_t>(mtlTexture->height()) : 0,
                    mtlTexture ? static_cast<int64_t>(mtlTexture->width()) : 0,
                    mtlTexture ? static_cast<int64_t>(mtlTexture->height()) : 0, 0, 0) {}

TRVMTLTexture::TRVMTLTexture(std::shared_ptr<MTLTexture> mtlTexture, int64_t adaptedWidth, int64_t adaptedHeight,
                             int64_t cropWidth, int64_t cropHeight, int64_t cropX, int64_t cropY)
    : mtlTexture_(std::move(mtlTexture)),
      cropX_(cropX & ~int64_t{1}),
      cropY_(cropY & ~int64_t{1}),
      cropWidth_(cropWidth),
      cropHeight_(cropHeight),
      width_(adaptedWidth),
      height_(adaptedHeight),
      bufferWidth_(adaptedWidth),
      bufferHeight_(adaptedHeight) {}

std::shared_ptr<TRVI420Buffer> TRVMTLTexture::toI420() {
    if (!sizeInRange(width_) || !sizeInRange(height_)) return std::make_shared<TRVMutableI420Buffer>(0, 0);
    if (!pixelBuffer_) {
        CVPixelBufferAttributes attributes;
        attributes.ioSurfaceBacked = true;
        const CVReturn status = CVPixelBufferCreate(static_cast<size_t>(width_), static_cast<size_t>(height_),
                                                    kCVPixelFormatType_32BGRA, &attributes, &pixelBuffer_);
        if (status != kCVReturnSuccess) NSLog("%d", status);
        bytesPerRow_ = static_cast<int64_t>(CVPixelBufferGetBytesPerRow(pixelBuffer_));
    }
    auto i420 = std::make_shared<TRVMutableI420Buffer>(width_, height_);
    if (!pixelBuffer_) {
        i420->fillBlack();
        return i420;
    }
    const bool fits = mtlTexture_ && static_cast<int64_t>(mtlTexture_->width()) >= width_ &&
                      static_cast<int64_t>(mtlTexture_->height()) >= height_;
    if (!fits) {
        NSLog("Texture size not equal to screenPixelBuffer");
        i420->fillBlack();
        return i420;
    }
    CVPixelBufferLockBaseAddress(pixelBuffer_, 0);
    mtlTexture_->getBytes(CVPixelBufferGetBaseAddress(pixelBuffer_), static_cast<size_t>(bytesPerRow_),
                          MTLRegionMake2D(0, 0, static_cast<size_t>(width_), static_cast<size_t>(height_)), 0);
    CVPixelBufferUnlockBaseAddress(pixelBuffer_, 0);
    CVPixelBufferLockBaseAddress(pixelBuffer_, kCVPixelBufferLock_ReadOnly);
    libyuv::ARGBToI420(static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(pixelBuffer_)),
                       static_cast<int>(bytesPerRow_), i420->mutableDataY(), static_cast<int>(i420->strideY()),
                       i420->mutableDataU(), static_cast<int>(i420->strideU()), i420->mutableDataV(),
                       static_cast<int>(i420->strideV()), static_cast<int>(width_), static_cast<int>(height_));
    CVPixelBufferUnlockBaseAddress(pixelBuffer_, kCVPixelBufferLock_ReadOnly);
    return i420;
}
