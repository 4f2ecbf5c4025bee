#pragma once
// A device-RGB bitmap context over caller-owned bytes: 8 bits per component, premultiplied
// alpha first in 32-bit little-endian order, so the bytes are B, G, R, A. The current transform
// maps user space to device space, whose origin is the bottom-left corner with y upward (row 0
// of the bytes is the top). Only scales and translations are supported, which is what drawing
// a layer tree needs. Images are drawn scaled into a rectangle with source-over compositing.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/CoreGraphics/CGImage.h"

using CGBitmapInfo = uint32_t;
inline constexpr CGBitmapInfo kCGBitmapAlphaInfoMask = 0x1F;
inline constexpr CGBitmapInfo kCGBitmapByteOrder32Little = 2u << 12;

class CGContext;
using CGContextRef = std::shared_ptr<CGContext>;

class CGContext {
    struct PrivateTag {};

public:
    CGContext(PrivateTag, uint8_t* data, size_t width, size_t height, size_t bytesPerRow);

    // Null unless 8 bits per component, rows of at least width x 4 bytes and the info
    // kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Little.
    static CGContextRef createBitmap(void* data, size_t width, size_t height, size_t bitsPerComponent,
                                     size_t bytesPerRow, CGBitmapInfo bitmapInfo);

    size_t width() const { return width_; }
    size_t height() const { return height_; }

    void translateCTM(CGFloat tx, CGFloat ty);
    void scaleCTM(CGFloat sx, CGFloat sy);
    void saveGState();
    void restoreGState();

    // The image upright in user space (its top row at the rectangle's larger y), scaled to the
    // rectangle, composited source-over. Drawings larger than an image may be are skipped.
    void drawImage(const CGRect& rect, const CGImageRef& image);

private:
    struct Transform {
        CGFloat sx = 1, sy = 1, tx = 0, ty = 0;
    };

    uint8_t* data_;
    size_t width_;
    size_t height_;
    size_t bytesPerRow_;
    Transform ctm_;
    std::vector<Transform> saved_;
};

inline CGContextRef CGBitmapContextCreate(void* data, size_t width, size_t height, size_t bitsPerComponent,
                                          size_t bytesPerRow, CGBitmapInfo bitmapInfo) {
    return CGContext::createBitmap(data, width, height, bitsPerComponent, bytesPerRow, bitmapInfo);
}
inline void CGContextTranslateCTM(const CGContextRef& c, CGFloat tx, CGFloat ty) {
    if (c) c->translateCTM(tx, ty);
}
inline void CGContextScaleCTM(const CGContextRef& c, CGFloat sx, CGFloat sy) {
    if (c) c->scaleCTM(sx, sy);
}
inline void CGContextSaveGState(const CGContextRef& c) {
    if (c) c->saveGState();
}
inline void CGContextRestoreGState(const CGContextRef& c) {
    if (c) c->restoreGState();
}
inline void CGContextDrawImage(const CGContextRef& c, const CGRect& rect, const CGImageRef& image) {
    if (c) c->drawImage(rect, image);
}
