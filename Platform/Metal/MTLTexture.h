#pragma once
// A Metal texture of the CPU Metal implementation: a 2D picture of one of four 8-bit formats
// (R8, RG8, RGBA8, BGRA8), top row first, held in its own memory or over a plane of a pixel
// buffer (a view made by the Core Video Metal texture cache, which keeps the buffer locked and
// alive for the texture's life).
//
// replaceRegion and getBytes act at once on the calling thread, as on the platform: the caller
// makes sure no command buffer that touches the texture is still executing. Command buffers
// read and write the pixels on the command queue's worker through rowData.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum MTLPixelFormat : uint64_t {
    MTLPixelFormatInvalid = 0,
    MTLPixelFormatR8Unorm = 10,
    MTLPixelFormatRG8Unorm = 30,
    MTLPixelFormatRGBA8Unorm = 70,
    MTLPixelFormatBGRA8Unorm = 80,
};

// Bytes per pixel of a format (0 for one this implementation does not hold).
size_t MTLPixelFormatBytesPerPixel(MTLPixelFormat format);

enum MTLTextureUsage : uint64_t {
    MTLTextureUsageUnknown = 0,
    MTLTextureUsageShaderRead = 1,
    MTLTextureUsageShaderWrite = 2,
    MTLTextureUsageRenderTarget = 4,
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

struct MTLTextureDescriptor {
    MTLPixelFormat pixelFormat = MTLPixelFormatRGBA8Unorm;
    size_t width = 1;
    size_t height = 1;
    bool mipmapped = false;
    uint64_t usage = MTLTextureUsageShaderRead;

    static MTLTextureDescriptor texture2DDescriptorWithPixelFormat(MTLPixelFormat format, size_t width, size_t height,
                                                                   bool mipmapped);
};

class MTLTexture {
public:
    // A texture with zeroed memory of its own; null for a format not held here or a size of 0.
    static std::shared_ptr<MTLTexture> make(const MTLTextureDescriptor& descriptor);
    // A texture over caller memory (rows bytesPerRow apart) that `owner` keeps alive. A BGRA8
    // texture over memory in A, R, G, B byte order (a 32ARGB pixel buffer) samples its true
    // colours when argbByteOrder is set.
    static std::shared_ptr<MTLTexture> makeOver(const MTLTextureDescriptor& descriptor, uint8_t* base,
                                                size_t bytesPerRow, std::shared_ptr<void> owner,
                                                bool argbByteOrder = false);
    ~MTLTexture();
    MTLTexture(const MTLTexture&) = delete;
    MTLTexture& operator=(const MTLTexture&) = delete;

    size_t width() const { return width_; }
    size_t height() const { return height_; }
    size_t depth() const { return 1; }
    MTLPixelFormat pixelFormat() const { return pixelFormat_; }
    uint64_t usage() const { return usage_; }
    // Level 0 and, for a mipmapped texture of its own memory, each halved level down to 1x1.
    size_t mipmapLevelCount() const { return 1 + lowerLevels_.size(); }
    // Sides of a level (0 for a level the texture lacks).
    size_t levelWidth(size_t level) const;
    size_t levelHeight(size_t level) const;
    size_t bytesPerRow() const { return bytesPerRow_; }
    size_t bytesPerPixel() const { return bytesPerPixel_; }
    bool argbByteOrder() const { return argbByteOrder_; }
    const std::string& label() const { return label_; }
    void setLabel(std::string label) { label_ = std::move(label); }

    // Writes the region of the level from bytes, bytesPerRow apart (a region outside the level
    // is cut to it; a level the texture lacks is ignored).
    void replaceRegion(MTLRegion region, size_t mipmapLevel, const void* bytes, size_t bytesPerRow);
    // Copies the region of the mipmap level into pixelBytes, bytesPerRow apart, top row first.
    void getBytes(void* pixelBytes, size_t bytesPerRow, MTLRegion region, size_t mipmapLevel) const;

    uint8_t* rowData(size_t row) { return base_ + row * bytesPerRow_; }
    const uint8_t* rowData(size_t row) const { return base_ + row * bytesPerRow_; }
    // Rows of a level; level 0 is rowData. Null for a level the texture lacks.
    uint8_t* levelRowData(size_t level, size_t row);
    const uint8_t* levelRowData(size_t level, size_t row) const;
    // Fills each lower level with the 2x2 box average of the level above (edge texels repeated
    // where a side is odd). The blit encoder's generateMipmapsForTexture runs it on the worker.
    void generateMipmaps();

private:
    struct Key {};

public:
    MTLTexture(Key, const MTLTextureDescriptor& descriptor);

private:
    MTLPixelFormat pixelFormat_;
    size_t width_;
    size_t height_;
    uint64_t usage_;
    size_t bytesPerPixel_;
    size_t bytesPerRow_ = 0;
    uint8_t* base_ = nullptr;
    std::vector<uint8_t> storage_;
    std::vector<std::vector<uint8_t>> lowerLevels_;  // level n at index n - 1, rows tightly packed
    std::shared_ptr<void> owner_;
    bool argbByteOrder_ = false;
    std::string label_;
};
