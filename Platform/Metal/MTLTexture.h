#pragma once
// The part of a Metal texture that the video basics read: its size, pixel format and a copy of
// a region of its bytes. The CPU Metal implementation provides the concrete textures.

#include <cstddef>
#include <cstdint>

enum MTLPixelFormat : uint64_t {
    MTLPixelFormatInvalid = 0,
    MTLPixelFormatR8Unorm = 10,
    MTLPixelFormatRG8Unorm = 30,
    MTLPixelFormatRGBA8Unorm = 70,
    MTLPixelFormatBGRA8Unorm = 80,
};

struct MTLOrigin {
    size_t x = 0;
    size_t y = 0;
    size_t z = 0;
};

struct MTLSize {
    size_t width = 0;
    size_t height = 0;
    size_t depth = 0;
};

struct MTLRegion {
    MTLOrigin origin;
    MTLSize size;
};

inline constexpr MTLRegion MTLRegionMake2D(size_t x, size_t y, size_t width, size_t height) {
    return MTLRegion{MTLOrigin{x, y, 0}, MTLSize{width, height, 1}};
}

class MTLTexture {
public:
    virtual ~MTLTexture() = default;
    virtual size_t width() const = 0;
    virtual size_t height() const = 0;
    virtual MTLPixelFormat pixelFormat() const = 0;
    // Copies the region of the mipmap level into pixelBytes, bytesPerRow apart, top row first.
    virtual void getBytes(void* pixelBytes, size_t bytesPerRow, MTLRegion region, size_t mipmapLevel) const = 0;
};
