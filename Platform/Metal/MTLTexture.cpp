/*
 * Creates CPU textures and moves their pixels. make allocates zeroed, tightly packed level-0
 * storage, plus one packed buffer per halved level when the descriptor is mipmapped. makeOver
 * wraps caller memory with its own row pitch and an owner that keeps that memory alive. Both
 * factories return null for a format with zero bytes per pixel or a side outside 1...16384. All
 * pixel access resolves a level and row to a byte pointer through rowData or levelRowData, and
 * replaceRegion, getBytes and generateMipmaps are built on those two.
 */
#include "Platform/Metal/MTLTexture.h"

#include <algorithm>
#include <cstring>
#include <utility>

// Only the four held formats have a size; any other value gives 0, which usable treats as not
// supported.
size_t MTLPixelFormatBytesPerPixel(MTLPixelFormat format) {
    switch (format) {
        case MTLPixelFormatR8Unorm: return 1;
        case MTLPixelFormatRG8Unorm: return 2;
        case MTLPixelFormatRGBA8Unorm:
        case MTLPixelFormatBGRA8Unorm: return 4;
        default: return 0;
    }
}

MTLTextureDescriptor MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(MTLPixelFormat format, size_t width,
                                                                              size_t height, bool mipmapped) {
    MTLTextureDescriptor d;
    d.pixelFormat = format;
    d.width = width;
    d.height = height;
    d.mipmapped = mipmapped;
    return d;
}

namespace {
// Largest side accepted (as the platform's 2D textures).
constexpr size_t kMaximumSide = 16384;

// The format must have a nonzero pixel size, and each side must lie in 1...kMaximumSide; both
// factories check this before allocating or wrapping.
bool usable(const MTLTextureDescriptor& d) {
    return MTLPixelFormatBytesPerPixel(d.pixelFormat) != 0 && d.width >= 1 && d.height >= 1 && d.width <= kMaximumSide &&
           d.height <= kMaximumSide;
}
}  // namespace

MTLTexture::MTLTexture(Key, const MTLTextureDescriptor& descriptor)
    : pixelFormat_(descriptor.pixelFormat),
      width_(descriptor.width),
      height_(descriptor.height),
      usage_(descriptor.usage),
      bytesPerPixel_(MTLPixelFormatBytesPerPixel(descriptor.pixelFormat)) {}

MTLTexture::~MTLTexture() = default;

std::shared_ptr<MTLTexture> MTLTexture::make(const MTLTextureDescriptor& descriptor) {
    if (!usable(descriptor)) return nullptr;
    auto texture = std::make_shared<MTLTexture>(Key{}, descriptor);
    // Own memory is tightly packed, so the pitch is width times pixel size: a 100-wide RGBA8
    // texture has 400 bytes per row.
    texture->bytesPerRow_ = texture->width_ * texture->bytesPerPixel_;
    texture->storage_.assign(texture->bytesPerRow_ * texture->height_, 0);
    texture->base_ = texture->storage_.data();
    if (descriptor.mipmapped) {
        // Each pass adds level `level` while the level above it is larger than 1x1. levelWidth
        // reads lowerLevels_.size(), which grows as levels are pushed, so the test sees the level
        // just added. For 5x3, the loop adds 2x1 and then 1x1 (3 >> 2 = 0, clamped to 1), then
        // stops at three levels.
        for (size_t level = 1; texture->levelWidth(level - 1) > 1 || texture->levelHeight(level - 1) > 1; ++level) {
            const size_t w = std::max<size_t>(1, texture->width_ >> level);
            const size_t h = std::max<size_t>(1, texture->height_ >> level);
            texture->lowerLevels_.emplace_back(w * h * texture->bytesPerPixel_, 0);
        }
    }
    return texture;
}

size_t MTLTexture::levelWidth(size_t level) const {
    // Each level halves the sides by integer division and never goes below 1. A level past the
    // last gives 0, so replaceRegion and getBytes return at their origin check.
    return level < mipmapLevelCount() ? std::max<size_t>(1, width_ >> level) : 0;
}

size_t MTLTexture::levelHeight(size_t level) const {
    return level < mipmapLevelCount() ? std::max<size_t>(1, height_ >> level) : 0;
}

uint8_t* MTLTexture::levelRowData(size_t level, size_t row) {
    return const_cast<uint8_t*>(std::as_const(*this).levelRowData(level, row));
}

const uint8_t* MTLTexture::levelRowData(size_t level, size_t row) const {
    if (level == 0) return rowData(row);
    if (level >= mipmapLevelCount()) return nullptr;
    // Lower levels have no row padding, so a row starts at row * levelWidth * bytesPerPixel; row
    // must be below levelHeight(level).
    return lowerLevels_[level - 1].data() + row * levelWidth(level) * bytesPerPixel_;
}

void MTLTexture::generateMipmaps() {
    // Levels are filled in order, each from the one just written, so level 2 averages the freshly
    // made level 1.
    for (size_t level = 1; level < mipmapLevelCount(); ++level) {
        const size_t sw = levelWidth(level - 1), sh = levelHeight(level - 1);
        const size_t w = levelWidth(level), h = levelHeight(level);
        for (size_t y = 0; y < h; ++y) {
            // Clamping rows and columns to the last index repeats edge texels on odd sides: for a
            // 3-wide level, output x = 1 reads columns 2 and min(3, 2) = 2.
            const uint8_t* r0 = levelRowData(level - 1, std::min(2 * y, sh - 1));
            const uint8_t* r1 = levelRowData(level - 1, std::min(2 * y + 1, sh - 1));
            uint8_t* out = levelRowData(level, y);
            for (size_t x = 0; x < w; ++x) {
                const size_t x0 = std::min(2 * x, sw - 1) * bytesPerPixel_;
                const size_t x1 = std::min(2 * x + 1, sw - 1) * bytesPerPixel_;
                for (size_t c = 0; c < bytesPerPixel_; ++c) {
                    const unsigned sum = r0[x0 + c] + r0[x1 + c] + r1[x0 + c] + r1[x1 + c];
                    // Adding 2 before dividing by 4 rounds to nearest: sums of 6 and 7 both give
                    // 2, where plain division gives 1.
                    out[x * bytesPerPixel_ + c] = static_cast<uint8_t>((sum + 2) / 4);
                }
            }
        }
    }
}

std::shared_ptr<MTLTexture> MTLTexture::makeOver(const MTLTextureDescriptor& descriptor, uint8_t* base,
                                                 size_t bytesPerRow, std::shared_ptr<void> owner, bool argbByteOrder) {
    // The caller's pitch must cover at least one full row of pixels; extra padding per row is
    // allowed.
    if (!usable(descriptor) || !base || bytesPerRow < descriptor.width * MTLPixelFormatBytesPerPixel(descriptor.pixelFormat)) {
        return nullptr;
    }
    auto texture = std::make_shared<MTLTexture>(Key{}, descriptor);
    texture->bytesPerRow_ = bytesPerRow;
    texture->base_ = base;
    texture->owner_ = std::move(owner);
    // The ARGB flag is kept only for BGRA8 and dropped for any other format.
    texture->argbByteOrder_ = argbByteOrder && descriptor.pixelFormat == MTLPixelFormatBGRA8Unorm;
    // lowerLevels_ stays empty, so a wrapped texture has one level whatever descriptor.mipmapped
    // says.
    return texture;
}

void MTLTexture::replaceRegion(MTLRegion region, size_t mipmapLevel, const void* bytes, size_t bytesPerRow) {
    const size_t lw = levelWidth(mipmapLevel), lh = levelHeight(mipmapLevel);
    // A null source, or an origin outside the level (including a missing level, whose sides are
    // 0), leaves the texture unchanged.
    if (!bytes || region.origin.x >= lw || region.origin.y >= lh) return;
    // The region is cut at the level's right and bottom edges: a 10-wide region at x = 60 of a
    // 64-wide level copies 4 texels per row.
    const size_t w = std::min(region.size.width, lw - region.origin.x);
    const size_t h = std::min(region.size.height, lh - region.origin.y);
    const auto* src = static_cast<const uint8_t*>(bytes);
    for (size_t row = 0; row < h; ++row) {
        // Source rows are read bytesPerRow apart; destination rows follow the level's own layout.
        std::memcpy(levelRowData(mipmapLevel, region.origin.y + row) + region.origin.x * bytesPerPixel_,
                    src + row * bytesPerRow, w * bytesPerPixel_);
    }
}

void MTLTexture::getBytes(void* pixelBytes, size_t bytesPerRow, MTLRegion region, size_t mipmapLevel) const {
    const size_t lw = levelWidth(mipmapLevel), lh = levelHeight(mipmapLevel);
    if (!pixelBytes || region.origin.x >= lw || region.origin.y >= lh) return;
    const size_t w = std::min(region.size.width, lw - region.origin.x);
    const size_t h = std::min(region.size.height, lh - region.origin.y);
    auto* dst = static_cast<uint8_t*>(pixelBytes);
    for (size_t row = 0; row < h; ++row) {
        // pixelBytes receives h rows bytesPerRow apart, each w * bytesPerPixel bytes long; the
        // caller's buffer must hold them.
        std::memcpy(dst + row * bytesPerRow,
                    levelRowData(mipmapLevel, region.origin.y + row) + region.origin.x * bytesPerPixel_,
                    w * bytesPerPixel_);
    }
}
