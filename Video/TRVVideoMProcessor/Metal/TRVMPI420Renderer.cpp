/*
 * Reports an I420 frame's full size as its crop, and uploads its three planes into the
 * TRVMetalI420Planes textures, which are bound to the fragment stage at draw time.
 */
#include "Video/TRVVideoMProcessor/Metal/TRVMPI420Renderer.h"

bool TRVMPI420Renderer::getWidth(int32_t* width, int32_t* height, int32_t* cropWidth, int32_t* cropHeight,
                                 int32_t* cropX, int32_t* cropY, const TRVVideoRenderFrame& frame) const {
    // A frame without a buffer is refused, and the out parameters are left untouched.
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
    // The base setup must succeed and a device must exist before any plane is uploaded.
    if (!TRVMPRenderer::setupTexturesForFrame(frame) || !currentMetalDevice()) return false;
    return planes_.upload(*currentMetalDevice(), frame);
}

void TRVMPI420Renderer::uploadTexturesToRenderEncoder(MTLRenderCommandEncoder& encoder) { planes_.bind(encoder); }
