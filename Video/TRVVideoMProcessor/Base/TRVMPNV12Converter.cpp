#include "Video/TRVVideoMProcessor/Base/TRVMPNV12Converter.h"

#include <algorithm>

#include "Video/TRVVideoBasic/Common/TRVPixelBuffer.h"

namespace {

// The read-back shader's full-range BT.601 rows in 1/16384ths. libyuv's "J" matrix keeps chroma
// to 7 bits and lands two levels off on saturated colours: the pictures sent would change.
constexpr int kShift = 14;
constexpr int kYR = 4895, kYG = 9619, kYB = 1870;
constexpr int kUR = -2766, kUG = -5435, kUB = 8200;
constexpr int kVR = 8189, kVG = -6856, kVB = -1333;

// Memory order B, G, R, A.
inline uint8_t lumaOf(const uint8_t* p) {
    return static_cast<uint8_t>((kYR * p[2] + kYG * p[1] + kYB * p[0] + (1 << (kShift - 1))) >> kShift);
}

// A chroma value from sums of four pixels: the mean's level plus 127.5, rounded as the GPU
// rounds (to nearest).
inline uint8_t chromaOf(int kr, int kg, int kb, int r, int g, int b) {
    const int value = (kr * r + kg * g + kb * b + (128 << (kShift + 2))) >> (kShift + 2);
    return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

}  // namespace

CVPixelBufferRef TRVMPNV12Converter::takeBuffer(int width, int height, OSType format) {
    if (width <= 0 || height <= 0) return nullptr;
    if (!pool_ || width != poolWidth_ || height != poolHeight_ || format != poolFormat_) {
        pool_.reset();
        CVPixelBufferAttributes attributes;
        attributes.pixelFormatType = format;
        attributes.width = static_cast<size_t>(width);
        attributes.height = static_cast<size_t>(height);
        CVPixelBufferPoolAttributes poolAttributes;
        poolAttributes.maximumBufferAge = std::chrono::seconds(0);  // idle buffers wait for the next frame
        if (CVPixelBufferPoolCreate(&poolAttributes, &attributes, &pool_) != kCVReturnSuccess) {
            pool_.reset();
            return nullptr;
        }
        poolWidth_ = width;
        poolHeight_ = height;
        poolFormat_ = format;
    }
    CVPixelBufferRef out;
    CVPixelBufferPoolAuxAttributes aux;
    aux.allocationThreshold = kMaximumPixelBuffers;
    if (CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(pool_, &aux, &out) != kCVReturnSuccess) return nullptr;
    return out;
}

CVPixelBufferRef TRVMPNV12Converter::crop(const TRVPixelBuffer& picture) {
    const CVPixelBufferRef& source = picture.pixelBuffer();
    if (!source || !picture.hasValidGeometry()) return nullptr;
    const OSType format = CVPixelBufferGetPixelFormatType(source);
    const int x = static_cast<int>(picture.cropX()), y = static_cast<int>(picture.cropY());
    const int width = static_cast<int>(picture.cropWidth()), height = static_cast<int>(picture.cropHeight());
    if (converts(format)) return convertRect(source, x, y, width, height);
    if (format != kCVPixelFormatType_420YpCbCr8BiPlanarFullRange &&
        format != kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange) {
        return nullptr;
    }
    CVPixelBufferRef out = takeBuffer(width, height, format);
    if (!out) return nullptr;
    // At the crop's own size this is a copy of the rectangle's rows: no scratch is needed.
    TRVPixelBuffer cropped(source, width, height, width, height, x, y);
    cropped.cropAndScaleTo(out, nullptr);
    return out;
}

CVPixelBufferRef TRVMPNV12Converter::convert(const CVPixelBufferRef& picture) {
    if (!picture) return nullptr;
    return convertRect(picture, 0, 0, static_cast<int>(CVPixelBufferGetWidth(picture)),
                       static_cast<int>(CVPixelBufferGetHeight(picture)));
}

CVPixelBufferRef TRVMPNV12Converter::convertRect(const CVPixelBufferRef& picture, int originX, int originY, int width,
                                                 int height) {
    if (!picture || !converts(CVPixelBufferGetPixelFormatType(picture))) return nullptr;
    CVPixelBufferRef out = takeBuffer(width, height, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
    if (!out) return nullptr;
    if (CVPixelBufferLockBaseAddress(picture, kCVPixelBufferLock_ReadOnly) != kCVReturnSuccess) return nullptr;
    CVPixelBufferLockBaseAddress(out, 0);
    const size_t stride = CVPixelBufferGetBytesPerRow(picture);
    auto* base = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(picture));
    const uint8_t* bgra = base ? base + static_cast<size_t>(originY) * stride + static_cast<size_t>(originX) * 4 : nullptr;
    auto* luma = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(out, 0));
    auto* chroma = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(out, 1));
    const bool ok = bgra && luma && chroma;
    if (ok) {
        const size_t lumaStride = CVPixelBufferGetBytesPerRowOfPlane(out, 0);
        const size_t chromaStride = CVPixelBufferGetBytesPerRowOfPlane(out, 1);
        for (int y = 0; y < height; y += 2) {
            // The edge row or column of an odd size stands in for its missing neighbour, as the
            // read-back's clamped sampling does.
            const uint8_t* top = bgra + static_cast<size_t>(y) * stride;
            const uint8_t* bottom = y + 1 < height ? top + stride : top;
            uint8_t* lumaTop = luma + static_cast<size_t>(y) * lumaStride;
            for (int x = 0; x < width; ++x) lumaTop[x] = lumaOf(top + 4 * x);
            if (y + 1 < height) {
                uint8_t* lumaBottom = lumaTop + lumaStride;
                for (int x = 0; x < width; ++x) lumaBottom[x] = lumaOf(bottom + 4 * x);
            }
            uint8_t* uv = chroma + static_cast<size_t>(y / 2) * chromaStride;
            for (int x = 0; x < width; x += 2) {
                const int x1 = std::min(x + 1, width - 1);
                const uint8_t* a = top + 4 * x;
                const uint8_t* b = top + 4 * x1;
                const uint8_t* c = bottom + 4 * x;
                const uint8_t* d = bottom + 4 * x1;
                const int sb = a[0] + b[0] + c[0] + d[0], sg = a[1] + b[1] + c[1] + d[1], sr = a[2] + b[2] + c[2] + d[2];
                uv[x] = chromaOf(kUR, kUG, kUB, sr, sg, sb);
                uv[x + 1] = chromaOf(kVR, kVG, kVB, sr, sg, sb);
            }
        }
    }
    CVPixelBufferUnlockBaseAddress(out, 0);
    CVPixelBufferUnlockBaseAddress(picture, kCVPixelBufferLock_ReadOnly);
    return ok ? out : nullptr;
}
