/*
 * Turns a CGImage into a shader-readable RGBA8Unorm texture. The synchronous form checks its
 * inputs, reads the origin option, takes the image's premultiplied RGBA pixels and uploads them
 * into level 0. The asynchronous form runs the synchronous one on the global queue with a copy of
 * the loader and of the options.
 */
#include "Platform/MetalKit/MTKTextureLoader.h"

#include "Platform/Dispatch/Dispatch.h"

std::shared_ptr<MTLTexture> MTKTextureLoader::newTextureWithCGImage(const CGImageRef& image,
                                                                    const CFPropertyDictionary* options,
                                                                    NSErrorPtr* error) const {
    // A missing device is reported with the same code 1 and message as a null image.
    if (!image || !device_) {
        if (error) *error = NSError::make(MTKTextureLoaderErrorDomain, 1, "Image decoding failed");
        return nullptr;
    }
    // Only a string value equal to MTKTextureLoaderOriginFlippedVertically flips the rows.
    // TopLeft, BottomLeft, other strings and non-string values all keep the top row first.
    bool flip = false;
    if (options) {
        auto it = options->find(MTKTextureLoaderOptionOrigin);
        if (it != options->end()) {
            const auto* text = std::get_if<std::string>(&it->second);
            flip = text && *text == MTKTextureLoaderOriginFlippedVertically;
        }
    }
    const auto pixels = image->premultipliedRGBA(flip);
    auto descriptor = MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(MTLPixelFormatRGBA8Unorm, image->width(),
                                                                              image->height(), false);
    auto texture = device_->newTextureWithDescriptor(descriptor);
    // The device answers null for a width or height of 0, so an empty image ends here with code 2.
    if (!texture) {
        if (error) *error = NSError::make(MTKTextureLoaderErrorDomain, 2, "Texture could not be made");
        return nullptr;
    }
    // RGBA8 takes four bytes per pixel, so a 640-pixel-wide image has rows of 2560 bytes.
    texture->replaceRegion(MTLRegionMake2D(0, 0, image->width(), image->height()), 0, pixels.data(), image->width() * 4);
    return texture;
}

void MTKTextureLoader::newTextureWithCGImage(const CGImageRef& image, const CFPropertyDictionary* options,
                                             MTKTextureLoaderCallback completion) const {
    // The options are copied so the job does not depend on the caller's dictionary once this call
    // has returned.
    CFPropertyDictionary copied = options ? *options : CFPropertyDictionary{};
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT),
                   [loader = *this, image, copied = std::move(copied), completion = std::move(completion)] {
                       NSErrorPtr error;
                       auto texture = loader.newTextureWithCGImage(image, &copied, &error);
                       // The error is passed only when there is no texture.
                       if (completion) completion(std::move(texture), texture ? nullptr : error);
                   });
}
