/*
 * Makes Metal textures whose storage is a pixel buffer plane's own memory. The texture call checks
 * the plane index, the requested size and that the Metal format's bytes per pixel match the
 * plane's. It then locks the buffer through a PlaneHold shared with the texture, so the buffer
 * stays locked until the last owner of that hold releases it. The cache carries only the device
 * and is needed only because the texture call rejects a null cache.
 */
#include "Platform/CoreVideo/CVMetalTextureCache.h"

namespace {

// Holds the buffer locked for the life of the texture over it.
struct PlaneHold {
    // Copying is deleted so that each lock taken here is matched by exactly one unlock in the
    // destructor. The held buffer reference keeps the buffer alive as well.
    explicit PlaneHold(CVPixelBufferRef b) : buffer(std::move(b)) { CVPixelBufferLockBaseAddress(buffer, 0); }
    ~PlaneHold() { CVPixelBufferUnlockBaseAddress(buffer, 0); }
    PlaneHold(const PlaneHold&) = delete;
    PlaneHold& operator=(const PlaneHold&) = delete;
    CVPixelBufferRef buffer;
};

}  // namespace

CVReturn CVMetalTextureCacheCreate(const CFPropertyDictionary*, const std::shared_ptr<MTLDevice>& device,
                                   const CFPropertyDictionary*, CVMetalTextureCacheRef* cacheOut) {
    // Both attribute dictionaries are ignored and may be null.
    if (!device || !cacheOut) return kCVReturnInvalidArgument;
    *cacheOut = std::make_shared<CVMetalTextureCache>(device);
    return kCVReturnSuccess;
}

CVReturn CVMetalTextureCacheCreateTextureFromImage(const CFPropertyDictionary*, const CVMetalTextureCacheRef& textureCache,
                                                   const CVImageBufferRef& sourceImage, const CFPropertyDictionary*,
                                                   MTLPixelFormat pixelFormat, size_t width, size_t height,
                                                   size_t planeIndex, CVMetalTextureRef* textureOut) {
    if (!textureCache || !sourceImage || !textureOut) return kCVReturnInvalidArgument;
    const bool planar = CVPixelBufferIsPlanar(sourceImage);
    if (planar ? planeIndex >= CVPixelBufferGetPlaneCount(sourceImage) : planeIndex != 0) return kCVReturnInvalidArgument;
    const size_t planeWidth = planar ? CVPixelBufferGetWidthOfPlane(sourceImage, planeIndex) : CVPixelBufferGetWidth(sourceImage);
    const size_t planeHeight =
        planar ? CVPixelBufferGetHeightOfPlane(sourceImage, planeIndex) : CVPixelBufferGetHeight(sourceImage);
    // The texture always starts at the plane's origin, so a zero size or one larger than the plane
    // is rejected.
    if (width == 0 || height == 0 || width > planeWidth || height > planeHeight) return kCVReturnInvalidArgument;
    const size_t bytesPerRow =
        planar ? CVPixelBufferGetBytesPerRowOfPlane(sourceImage, planeIndex) : CVPixelBufferGetBytesPerRow(sourceImage);
    const size_t bpp = MTLPixelFormatBytesPerPixel(pixelFormat);
    // A zero from MTLPixelFormatBytesPerPixel is treated as a format with no known pixel size.
    if (bpp == 0 || planeWidth * bpp > bytesPerRow) return kCVReturnInvalidPixelFormat;
    // The plane's own bytes per pixel: its row holds at least planeWidth of them, and a format of
    // more bytes than the plane's pixels have would read past each row's pixels.
    const OSType format = CVPixelBufferGetPixelFormatType(sourceImage);
    size_t planeBpp = 4;
    if (format == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange || format == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange) {
        // Example: a 420v or 420f buffer needs a 1-byte format on plane 0 and a 2-byte format on
        // plane 1. Any other format, such as BGRA or 32ARGB, keeps the default of 4.
        planeBpp = planeIndex == 0 ? 1 : 2;
    } else if (format == kCVPixelFormatType_420YpCbCr8Planar) {
        planeBpp = 1;
    }
    if (bpp != planeBpp) return kCVReturnInvalidPixelFormat;

    // The lock is taken before the base address is read. The same hold is handed to the texture,
    // which keeps it for its own lifetime.
    auto hold = std::make_shared<PlaneHold>(sourceImage);
    auto* base = static_cast<uint8_t*>(planar ? CVPixelBufferGetBaseAddressOfPlane(sourceImage, planeIndex)
                                               : CVPixelBufferGetBaseAddress(sourceImage));
    auto descriptor = MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(pixelFormat, width, height, false);
    // Write and render-target usage let the GPU draw straight into the buffer's memory.
    descriptor.usage = MTLTextureUsageShaderRead | MTLTextureUsageShaderWrite | MTLTextureUsageRenderTarget;
    // A 32ARGB buffer read as BGRA samples its true colours, as the GL texture cache gives them.
    auto texture = MTLTexture::makeOver(descriptor, base, bytesPerRow, hold, format == kCVPixelFormatType_32ARGB);
    // A texture that cannot be made over the plane is reported as an invalid argument.
    if (!texture) return kCVReturnInvalidArgument;
    *textureOut = std::make_shared<CVMetalTexture>(std::move(texture), sourceImage);
    return kCVReturnSuccess;
}
