/*
 * Serves both pixel-buffer heads. Size and crop come from the TRVPixelBuffer. Each frame gets
 * textures made through the texture cache over the buffer's planes, as the subclass's planeViews
 * lists them, and these are bound to the fragment stage in plane order.
 */
#include "Video/TRVVideoMProcessor/Metal/TRVMPPixelBufferRenderer.h"

#include "Video/TRVVideoBasic/Common/TRVPixelBuffer.h"

bool TRVMPPixelBufferRenderer::getWidth(int32_t* width, int32_t* height, int32_t* cropWidth, int32_t* cropHeight,
                                        int32_t* cropX, int32_t* cropY, const TRVVideoRenderFrame& frame) const {
    // Only TRVPixelBuffer frames are accepted; any other buffer type, or none, returns false and
    // leaves the outputs untouched.
    auto buffer = std::dynamic_pointer_cast<TRVPixelBuffer>(frame.buffer());
    if (!buffer) return false;
    *width = static_cast<int32_t>(CVPixelBufferGetWidth(buffer->pixelBuffer()));
    *height = static_cast<int32_t>(CVPixelBufferGetHeight(buffer->pixelBuffer()));
    *cropWidth = static_cast<int32_t>(buffer->cropWidth());
    *cropHeight = static_cast<int32_t>(buffer->cropHeight());
    *cropX = static_cast<int32_t>(buffer->cropX());
    *cropY = static_cast<int32_t>(buffer->cropY());
    return true;
}

bool TRVMPPixelBufferRenderer::setupTexturesForFrame(const TRVVideoRenderFrame& frame) {
    if (!TRVMPRenderer::setupTexturesForFrame(frame)) return false;
    auto buffer = std::dynamic_pointer_cast<TRVPixelBuffer>(frame.buffer());
    if (!buffer || !currentMetalDevice()) return false;
    // Rebuilt for every frame in planeViews order, e.g. NV12 luma first and chroma second.
    textures_ = TRVMetalTexturesOverPlanes(textureCache_, currentMetalDevice(), buffer->pixelBuffer(), planeViews());
    // If no texture could be made, the frame is refused.
    return !textures_.empty();
}

void TRVMPPixelBufferRenderer::uploadTexturesToRenderEncoder(MTLRenderCommandEncoder& encoder) {
    // Plane i goes to fragment texture slot i.
    for (size_t i = 0; i < textures_.size(); ++i) encoder.setFragmentTexture(textures_[i], i);
    // The encoder holds them with the frame's command buffer now.
    textures_.clear();
}
