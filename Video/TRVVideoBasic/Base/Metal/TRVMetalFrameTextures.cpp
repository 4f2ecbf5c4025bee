/*
 * Wraps pixel-buffer planes as Metal textures through a CoreVideo texture cache, and uploads I420
 * pictures into three reusable R8 textures. upload converts the frame with toI420, then makes new
 * textures when the size changes or another holder still references them, and copies each plane
 * with its own stride. bind sets Y, U and V on fragment slots 0, 1 and 2, passing whatever
 * textures exist, so it belongs after an upload that returned true.
 */
#include "Video/TRVVideoBasic/Base/Metal/TRVMetalFrameTextures.h"

#include "Video/TRVVideoBasic/Common/TRVI420Buffer.h"

std::vector<std::shared_ptr<MTLTexture>> TRVMetalTexturesOverPlanes(CVMetalTextureCacheRef& cache,
                                                                    const std::shared_ptr<MTLDevice>& device,
                                                                    const CVPixelBufferRef& pixels,
                                                                    const std::vector<TRVMetalPlaneView>& views) {
    // The cache is created lazily and written back through the reference, so later calls reuse it;
    // a null buffer or a failed cache creation returns an empty vector.
    if (!pixels || (!cache && CVMetalTextureCacheCreate(nullptr, device, nullptr, &cache) != kCVReturnSuccess)) return {};
    std::vector<std::shared_ptr<MTLTexture>> textures;
    const bool planar = CVPixelBufferIsPlanar(pixels);
    for (const auto& view : views) {
        // A non-planar buffer uses its whole width and height for every view, while view.plane is
        // still passed to the cache.
        const size_t w = planar ? CVPixelBufferGetWidthOfPlane(pixels, view.plane) : CVPixelBufferGetWidth(pixels);
        const size_t h = planar ? CVPixelBufferGetHeightOfPlane(pixels, view.plane) : CVPixelBufferGetHeight(pixels);
        CVMetalTextureRef texture;
        if (CVMetalTextureCacheCreateTextureFromImage(nullptr, cache, pixels, nullptr, view.format, w, h, view.plane,
                                                      &texture) != kCVReturnSuccess) {
            // One failure discards the textures already made, so callers get every view or none.
            return {};
        }
        textures.push_back(CVMetalTextureGetTexture(texture));
    }
    return textures;
}

namespace {

std::shared_ptr<MTLTexture> planeTexture(MTLDevice& device, int32_t width, int32_t height) {
    auto descriptor = MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(
        MTLPixelFormatR8Unorm, static_cast<size_t>(width), static_cast<size_t>(height), false);
    descriptor.usage = MTLTextureUsageShaderRead;
    return device.newTextureWithDescriptor(descriptor);
}

// A count above 1 means something besides this object keeps a reference; writing into that texture
// would change what the other holder reads, so upload makes a fresh one instead.
bool inUse(const std::shared_ptr<MTLTexture>& texture) { return texture && texture.use_count() > 1; }

}  // namespace

bool TRVMetalI420Planes::upload(MTLDevice& device, const TRVVideoRenderFrame& frame) {
    if (!frame.buffer()) return false;
    auto i420 = frame.buffer()->toI420();
    if (!i420) return false;
    const auto w = static_cast<int32_t>(frame.width());
    const auto h = static_cast<int32_t>(frame.height());
    // The size comes from the frame, not from the I420 buffer, and also sets the Y region copied
    // below.
    if (!yTexture_ || w != width_ || h != height_ || inUse(yTexture_)) {
        width_ = w;
        height_ = h;
        yTexture_ = planeTexture(device, w, h);
    }
    if (yTexture_) {
        yTexture_->replaceRegion(MTLRegionMake2D(0, 0, static_cast<size_t>(w), static_cast<size_t>(h)), 0, i420->dataY(),
                                 static_cast<size_t>(i420->strideY()));
    }
    // Half the size, rounded toward zero.
    if (!uTexture_ || !vTexture_ || w / 2 != chromaWidth_ || h / 2 != chromaHeight_ || inUse(uTexture_) ||
        inUse(vTexture_)) {
        // Integer division: a 641x361 frame gives 320x180 chroma textures.
        chromaWidth_ = w / 2;
        chromaHeight_ = h / 2;
        uTexture_ = planeTexture(device, chromaWidth_, chromaHeight_);
        vTexture_ = planeTexture(device, chromaWidth_, chromaHeight_);
    }
    const auto region = MTLRegionMake2D(0, 0, static_cast<size_t>(chromaWidth_), static_cast<size_t>(chromaHeight_));
    if (uTexture_) uTexture_->replaceRegion(region, 0, i420->dataU(), static_cast<size_t>(i420->strideU()));
    if (vTexture_) vTexture_->replaceRegion(region, 0, i420->dataV(), static_cast<size_t>(i420->strideV()));
    // False when any texture could not be made; the planes that did exist were still written.
    return yTexture_ && uTexture_ && vTexture_;
}

void TRVMetalI420Planes::bind(MTLRenderCommandEncoder& encoder) const {
    // Slot order matches the i420 fragment function, which reads textures 0, 1 and 2 as Y, U and
    // V.
    encoder.setFragmentTexture(yTexture_, 0);
    encoder.setFragmentTexture(uTexture_, 1);
    encoder.setFragmentTexture(vTexture_, 2);
}
