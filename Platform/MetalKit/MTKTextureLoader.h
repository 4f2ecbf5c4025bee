#pragma once
// Loads images into Metal textures: RGBA8Unorm, premultiplied alpha (straight-alpha images are
// premultiplied), shader-read, top row first unless the origin option asks for
// MTKTextureLoaderOriginFlippedVertically. No sRGB conversion is made whatever the sRGB option.
//
// The asynchronous form decodes on the global queue and calls the completion there, exactly
// once, with a texture or an error.

#include <functional>
#include <memory>

#include "Platform/CoreFoundation/CFBase.h"
#include "Platform/CoreGraphics/CGImage.h"
#include "Platform/Foundation/NSError.h"
#include "Platform/Metal/Metal.h"

inline constexpr const char* MTKTextureLoaderOptionOrigin = "MTKTextureLoaderOptionOrigin";
inline constexpr const char* MTKTextureLoaderOptionSRGB = "MTKTextureLoaderOptionSRGB";
inline constexpr const char* MTKTextureLoaderOriginTopLeft = "MTKTextureLoaderOriginTopLeft";
inline constexpr const char* MTKTextureLoaderOriginBottomLeft = "MTKTextureLoaderOriginBottomLeft";
inline constexpr const char* MTKTextureLoaderOriginFlippedVertically = "MTKTextureLoaderOriginFlippedVertically";
inline constexpr const char* MTKTextureLoaderErrorDomain = "MTKTextureLoaderErrorDomain";

using MTKTextureLoaderCallback = std::function<void(std::shared_ptr<MTLTexture> texture, NSErrorPtr error)>;

class MTKTextureLoader {
public:
    explicit MTKTextureLoader(std::shared_ptr<MTLDevice> device) : device_(std::move(device)) {}
    const std::shared_ptr<MTLDevice>& device() const { return device_; }

    // Null with *error set (error may be null) for a null image.
    std::shared_ptr<MTLTexture> newTextureWithCGImage(const CGImageRef& image, const CFPropertyDictionary* options,
                                                      NSErrorPtr* error) const;
    void newTextureWithCGImage(const CGImageRef& image, const CFPropertyDictionary* options,
                               MTKTextureLoaderCallback completion) const;

private:
    std::shared_ptr<MTLDevice> device_;
};
