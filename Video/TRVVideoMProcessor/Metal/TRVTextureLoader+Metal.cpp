// The Metal half of the texture loader and of the texture handle.

#include "Platform/Foundation/NSLog.h"
#include "Platform/MetalKit/MTKTextureLoader.h"
#include "Video/TRVVideoBasic/Base/Metal/TRVMetalDevice.h"
#include "Video/TRVVideoMProcessor/Base/Operation/TRVTexture.h"
#include "Video/TRVVideoMProcessor/Base/TRVTextureLoader.h"

// Makes an empty BGRA8 texture on the queue's device. It returns null when the queue or the device
// is missing, or when either side is under one pixel.
std::shared_ptr<MTLTexture> TRVTextureLoader::texture2DWithBlankSize(CGSize size,
                                                                     const std::shared_ptr<MTLCommandQueue>& queue) {
    auto device = queue ? queue->device() : nullptr;
    // Written as !(x >= 1) so that NaN sizes fail as well.
    if (!device || !(size.width >= 1) || !(size.height >= 1)) return nullptr;
    auto descriptor = MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(
        MTLPixelFormatBGRA8Unorm, static_cast<size_t>(size.width), static_cast<size_t>(size.height), false);
    // Render target so a head can draw into it, shader read so later steps can sample it.
    descriptor.usage = MTLTextureUsageShaderRead | MTLTextureUsageRenderTarget;
    return device->newTextureWithDescriptor(descriptor);
}

// Asynchronous. completion gets null at once when the image yields no CGImage; otherwise it runs
// from the MetalKit loader's callback.
void TRVTextureLoader::texture2DWithImage(const std::shared_ptr<UIImage>& image,
                                          const std::shared_ptr<MTLCommandQueue>& queue,
                                          std::function<void(std::shared_ptr<MTLTexture>)> completion) {
    auto cgImage = imageConvertToCGImageRef(image);
    if (!cgImage) {
        if (completion) completion(nullptr);
        return;
    }
    MTKTextureLoader loader(queue ? queue->device() : nullptr);
    const CFPropertyDictionary options{{MTKTextureLoaderOptionOrigin, std::string("true")},
                                       {MTKTextureLoaderOptionSRGB, std::string("false")}};
    loader.newTextureWithCGImage(cgImage, &options,
                                 [completion = std::move(completion)](std::shared_ptr<MTLTexture> texture, NSErrorPtr error) {
                                     if (error || !texture) {
                                         NSLog("load texture failed :%s",
                                               error ? error->localizedDescription().c_str() : "no texture");
                                         return;
                                     }
                                     if (completion) completion(std::move(texture));
                                 });
}

// Synchronous variant: copies the image's pixels into a new RGBA8 texture on the calling thread
// and, when asked, builds its mipmaps before returning.
std::shared_ptr<MTLTexture> TRVTextureLoader::texture2DWithImage(const std::shared_ptr<UIImage>& image, bool mipmapped,
                                                                 const std::shared_ptr<MTLCommandQueue>& queue) {
    auto cgImage = imageConvertToCGImageRef(image);
    auto device = queue ? queue->device() : nullptr;
    if (!cgImage || !device) return nullptr;
    const auto pixels = dataForImage(image);
    auto descriptor = MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(MTLPixelFormatRGBA8Unorm, cgImage->width(),
                                                                              cgImage->height(), mipmapped);
    auto texture = device->newTextureWithDescriptor(descriptor);
    if (!texture) return nullptr;
    // Rows are read as tightly packed 4-byte pixels, so a 300-pixel-wide image needs 1200 bytes
    // per row from dataForImage.
    texture->replaceRegion(MTLRegionMake2D(0, 0, cgImage->width(), cgImage->height()), 0, pixels.data(),
                           cgImage->width() * 4);
    if (mipmapped) generateMipmapsForTexture(texture, queue);
    return texture;
}

std::shared_ptr<MTLTexture> TRVTextureLoader::texture2DWithImageNamed(const std::string& name, bool mipmapped,
                                                                      const std::shared_ptr<MTLCommandQueue>& queue) {
    const auto image = UIImage::imageNamed(name);
    // Null when no image with that name can be loaded.
    return image ? texture2DWithImage(image, mipmapped, queue) : nullptr;
}

void TRVTextureLoader::texture2DWithImageNamed(const std::string& name, const std::shared_ptr<MTLCommandQueue>& queue,
                                               std::function<void(std::shared_ptr<MTLTexture>)> completion) {
    const auto image = UIImage::imageNamed(name);
    if (!image) {
        if (completion) completion(nullptr);
        return;
    }
    texture2DWithImage(image, queue, std::move(completion));
}

// Blocks the caller until the GPU has built every mip level. A null texture or queue, or a command
// buffer that cannot be made, leaves the texture unchanged.
void TRVTextureLoader::generateMipmapsForTexture(const std::shared_ptr<MTLTexture>& texture,
                                                 const std::shared_ptr<MTLCommandQueue>& queue) {
    if (!texture || !queue) return;
    auto commandBuffer = queue->commandBuffer();
    if (!commandBuffer) return;
    auto blit = commandBuffer->blitCommandEncoder();
    blit->generateMipmapsForTexture(texture);
    blit->endEncoding();
    commandBuffer->commit();
    commandBuffer->waitUntilCompleted();
}

// Keeps the command buffer with the texture so the steps that receive it can encode into the same
// buffer.
TRVTexture TRVTexture::initWithOrientation(int64_t orientation, std::shared_ptr<MTLTexture> texture, CMTime frameTime,
                                           std::shared_ptr<MTLCommandBuffer> commandBuffer) {
    TRVTexture t = initWithOrientation(orientation, std::move(texture), frameTime);
    t.commandBuffer_ = std::move(commandBuffer);
    return t;
}

TRVTexture TRVTexture::initWithOrientation(int64_t orientation, size_t width, size_t height, CMTime frameTime,
                                           std::shared_ptr<MTLCommandBuffer> commandBuffer) {
    // Always allocates through the shared device's queue. A size under one pixel gives a handle
    // with no texture.
    const auto& queue = TRVMetalDevice::sharedMetalDevice().metalDevice()->commandQueue();
    auto texture = TRVTextureLoader::texture2DWithBlankSize(
        CGSizeMake(static_cast<double>(width), static_cast<double>(height)), queue);
    return initWithOrientation(orientation, std::move(texture), frameTime, std::move(commandBuffer));
}
