#include "Platform/Metal/MTLTexture.h"

#include <algorithm>
#include <cstring>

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
    texture->bytesPerRow_ = texture->width_ * texture->bytesPerPixel_;
    texture->storage_.assign(texture->bytesPerRow_ * texture->height_, 0);
    texture->base_ = texture->storage_.data();
    return texture;
}

std::shared_ptr<MTLTexture> MTLTexture::makeOver(const MTLTextureDescriptor& descriptor, uint8_t* base,
                                                 size_t bytesPerRow, std::shared_ptr<void> owner, bool argbByteOrder) {
    if (!usable(descriptor) || !base || bytesPerRow < descriptor.width * MTLPixelFormatBytesPerPixel(descriptor.pixelFormat)) {
        return nullptr;
    }
    auto texture = std::make_shared<MTLTexture>(Key{}, descriptor);
    texture->bytesPerRow_ = bytesPerRow;
    texture->base_ = base;
    texture->owner_ = std::move(owner);
    texture->argbByteOrder_ = argbByteOrder && descriptor.pixelFormat == MTLPixelFormatBGRA8Unorm;
    return texture;
}

void MTLTexture::replaceRegion(MTLRegion region, size_t mipmapLevel, const void* bytes, size_t bytesPerRow) {
    if (mipmapLevel != 0 || !bytes || region.origin.x >= width_ || region.origin.y >= height_) return;
    const size_t w = std::min(region.size.width, width_ - region.origin.x);
    const size_t h = std::min(region.size.height, height_ - region.origin.y);
    const auto* src = static_cast<const uint8_t*>(bytes);
    for (size_t row = 0; row < h; ++row) {
        std::memcpy(rowData(region.origin.y + row) + region.origin.x * bytesPerPixel_, src + row * bytesPerRow,
                    w * bytesPerPixel_);
    }
}

void MTLTexture::getBytes(void* pixelBytes, size_t bytesPerRow, MTLRegion region, size_t mipmapLevel) const {
    if (mipmapLevel != 0 || !pixelBytes || region.origin.x >= width_ || region.origin.y >= height_) return;
    const size_t w = std::min(region.size.width, width_ - region.origin.x);
    const size_t h = std::min(region.size.height, height_ - region.origin.y);
    auto* dst = static_cast<uint8_t*>(pixelBytes);
    for (size_t row = 0; row < h; ++row) {
        std::memcpy(dst + row * bytesPerRow, rowData(region.origin.y + row) + region.origin.x * bytesPerPixel_,
                    w * bytesPerPixel_);
    }
}
