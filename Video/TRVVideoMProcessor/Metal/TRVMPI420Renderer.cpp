#include "Video/TRVVideoMProcessor/Metal/TRVMPI420Renderer.h"

#include "Video/TRVVideoBasic/Common/TRVI420Buffer.h"

namespace {

std::shared_ptr<MTLTexture> planeTexture(MTLDevice& device, int32_t width, int32_t height) {
    auto descriptor = MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(
        MTLPixelFormatR8Unorm, static_cast<size_t>(width), static_cast<size_t>(height), false);
    descriptor.usage = MTLTextureUsageShaderRead;
    return device.newTextureWithDescriptor(descriptor);
}

// A texture that a frame still on the GPU reads is not written again: a new one is made.
bool inUse(const std::shared_ptr<MTLTexture>& texture) { return texture && texture.use_count() > 1; }

}  // namespace

bool TRVMPI420Renderer::getWidth(int32_t* width, int32_t* height, int32_t* cropWidth, int32_t* cropHeight,
                                 int32_t* cropX, int32_t* cropY, const TRVVideoRenderFrame& frame) const {
    if (!frame.buffer()) return false;
    *width = static_cast<int32_t>(frame.width());
    *height = static_cast<int32_t>(frame.height());
    *cropWidth = *width;
    *cropHeight = *height;
    *cropX = 0;
    *cropY = 0;
    return true;
}

bool TRVMPI420Renderer::setupTexturesForFrame(const TRVVideoRenderFrame& frame) {
    if (!TRVMPRenderer::setupTexturesForFrame(frame)) return false;
    if (!currentMetalDevice()) return false;
    auto i420 = frame.buffer()->toI420();
    if (!i420) return false;
    auto& device = *currentMetalDevice();
    const auto w = static_cast<int32_t>(frame.width());
    const auto h = static_cast<int32_t>(frame.height());
    if (!yTexture_ || w != width_ || h != height_ || inUse(yTexture_)) {
        width_ = w;
        height_ = h;
        yTexture_ = planeTexture(device, w, h);
    }
    if (yTexture_) {
        yTexture_->replaceRegion(MTLRegionMake2D(0, 0, static_cast<size_t>(w), static_cast<size_t>(h)), 0, i420->dataY(),
                                 static_cast<size_t>(i420->strideY()));
    }
    const int32_t cw = w / 2;
    const int32_t ch = h / 2;
    if (!uTexture_ || !vTexture_ || cw != chromaWidth_ || ch != chromaHeight_ || inUse(uTexture_) || inUse(vTexture_)) {
        chromaWidth_ = cw;
        chromaHeight_ = ch;
        uTexture_ = planeTexture(device, cw, ch);
        vTexture_ = planeTexture(device, cw, ch);
    }
    const auto region = MTLRegionMake2D(0, 0, static_cast<size_t>(cw), static_cast<size_t>(ch));
    if (uTexture_) uTexture_->replaceRegion(region, 0, i420->dataU(), static_cast<size_t>(i420->strideU()));
    if (vTexture_) vTexture_->replaceRegion(region, 0, i420->dataV(), static_cast<size_t>(i420->strideV()));
    return yTexture_ && uTexture_ && vTexture_;
}

void TRVMPI420Renderer::uploadTexturesToRenderEncoder(MTLRenderCommandEncoder& encoder) {
    encoder.setFragmentTexture(yTexture_, 0);
    encoder.setFragmentTexture(uTexture_, 1);
    encoder.setFragmentTexture(vTexture_, 2);
}
