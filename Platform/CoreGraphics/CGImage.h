#pragma once
// Decoded bitmap images: 8 bits per component, RGBA or RGB-with-ignored-alpha, top row first.
//
// Images made by the decoders (PNG via libpng, JPEG via libjpeg) carry premultiplied alpha
// (kCGImageAlphaPremultipliedLast), or kCGImageAlphaNoneSkipLast when the file has no alpha.
// An image is immutable once made and may be shared between threads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum CGImageAlphaInfo : uint32_t {
    kCGImageAlphaNone = 0,
    kCGImageAlphaPremultipliedLast = 1,  // R, G, B, A with colours multiplied by alpha
    kCGImageAlphaPremultipliedFirst = 2,
    kCGImageAlphaLast = 3,  // R, G, B, A, straight alpha
    kCGImageAlphaFirst = 4,
    kCGImageAlphaNoneSkipLast = 5,  // R, G, B, X (X is 255)
    kCGImageAlphaNoneSkipFirst = 6,
    kCGImageAlphaOnly = 7,
};

class CGImage;
using CGImageRef = std::shared_ptr<const CGImage>;

class CGImage {
    struct PrivateTag {};

public:
    CGImage(PrivateTag, size_t width, size_t height, CGImageAlphaInfo alphaInfo, std::vector<uint8_t> pixels);

    // An image over RGBA bytes (width x 4 per row, top row first). Null for a size of 0, a size
    // above 16384 on either side or 64 megapixels in all, a byte count that does not match, or an alpha info other than
    // PremultipliedLast, Last or NoneSkipLast.
    static CGImageRef createWithRGBA(size_t width, size_t height, CGImageAlphaInfo alphaInfo,
                                     std::vector<uint8_t> pixels);
    // Decodes PNG or JPEG bytes (chosen by signature); null when the data is neither or is
    // damaged, or the picture is larger than the limits above.
    static CGImageRef createWithData(const uint8_t* data, size_t size);
    static CGImageRef createWithContentsOfFile(const std::string& path);

    size_t width() const { return width_; }
    size_t height() const { return height_; }
    size_t bitsPerComponent() const { return 8; }
    size_t bitsPerPixel() const { return 32; }
    size_t bytesPerRow() const { return width_ * 4; }
    CGImageAlphaInfo alphaInfo() const { return alphaInfo_; }
    const std::vector<uint8_t>& pixels() const { return pixels_; }

    // The pixels as premultiplied RGBA, optionally with the bottom row first.
    std::vector<uint8_t> premultipliedRGBA(bool flipVertically) const;

private:
    size_t width_;
    size_t height_;
    CGImageAlphaInfo alphaInfo_;
    std::vector<uint8_t> pixels_;
};

inline size_t CGImageGetWidth(const CGImageRef& image) { return image ? image->width() : 0; }
inline size_t CGImageGetHeight(const CGImageRef& image) { return image ? image->height() : 0; }
inline CGImageAlphaInfo CGImageGetAlphaInfo(const CGImageRef& image) {
    return image ? image->alphaInfo() : kCGImageAlphaNone;
}
inline size_t CGImageGetBytesPerRow(const CGImageRef& image) { return image ? image->bytesPerRow() : 0; }
