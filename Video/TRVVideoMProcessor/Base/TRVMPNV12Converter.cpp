#include "Video/TRVVideoMProcessor/Base/TRVMPNV12Converter.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>

bool TRVMPNV12Converter::preparePool(int width, int height) {
    if (pool_ && width == poolWidth_ && height == poolHeight_) return true;
    pool_.reset();
    CVPixelBufferAttributes attributes;
    attributes.pixelFormatType = kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
    attributes.width = static_cast<size_t>(width);
    attributes.height = static_cast<size_t>(height);
    CVPixelBufferPoolAttributes poolAttributes;
    poolAttributes.maximumBufferAge = std::chrono::seconds(0);  // idle buffers wait for the next frame
    if (CVPixelBufferPoolCreate(&poolAttributes, &attributes, &pool_) != kCVReturnSuccess) {
        pool_.reset();
        return false;
    }
    poolWidth_ = width;
    poolHeight_ = height;
    return true;
}

CVPixelBufferRef TRVMPNV12Converter::convert(const CVPixelBufferRef& picture) {
    if (!picture || !converts(CVPixelBufferGetPixelFormatType(picture))) return nullptr;
    const int width = static_cast<int>(CVPixelBufferGetWidth(picture));
    const int height = static_cast<int>(CVPixelBufferGetHeight(picture));
    if (width <= 0 || height <= 0 || !preparePool(width, height)) return nullptr;
    CVPixelBufferRef out;
    CVPixelBufferPoolAuxAttributes aux;
    aux.allocationThreshold = kMaximumPixelBuffers;
    if (CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(pool_, &aux, &out) != kCVReturnSuccess) return nullptr;
    if (CVPixelBufferLockBaseAddress(picture, kCVPixelBufferLock_ReadOnly) != kCVReturnSuccess) return nullptr;
    CVPixelBufferLockBaseAddress(out, 0);
    const auto* bgra = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(picture));
    auto* luma = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(out, 0));
    auto* uv = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(out, 1));
    const int halfWidth = (width + 1) / 2, halfHeight = (height + 1) / 2;
    chroma_.resize(2 * static_cast<size_t>(halfWidth) * static_cast<size_t>(halfHeight));
    uint8_t* u = chroma_.data();
    uint8_t* v = u + static_cast<size_t>(halfWidth) * static_cast<size_t>(halfHeight);
    // Memory order B, G, R, A is libyuv's "ARGB"; "J" is the full-range BT.601 matrix.
    int result = bgra && luma && uv ? 0 : -1;
    if (result == 0) {
        result = libyuv::ARGBToJ420(bgra, static_cast<int>(CVPixelBufferGetBytesPerRow(picture)), luma,
                                    static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(out, 0)), u, halfWidth, v,
                                    halfWidth, width, height);
    }
    if (result == 0) {
        libyuv::MergeUVPlane(u, halfWidth, v, halfWidth, uv, static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(out, 1)),
                             halfWidth, halfHeight);
    }
    CVPixelBufferUnlockBaseAddress(out, 0);
    CVPixelBufferUnlockBaseAddress(picture, kCVPixelBufferLock_ReadOnly);
    return result == 0 ? out : nullptr;
}
