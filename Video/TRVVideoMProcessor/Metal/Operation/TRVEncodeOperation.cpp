/*
 * Copies each picture the encode branch receives into a BGRA pixel buffer from a pool of the
 * picture's size, by a blit into a Metal texture made over that buffer's memory through a texture
 * cache, all recorded in the frame's own command buffer. The constructor makes the cache once, and
 * newTextureAvailable forwards to setupScreenPixelBufferForDrawable with the frame's time. When
 * the command buffer completes, its handler moves to the processing queue, drops the texture view
 * and gives the buffer and time to the delegate if it still exists.
 */
#include "Video/TRVVideoMProcessor/Metal/Operation/TRVEncodeOperation.h"

#include "Platform/Foundation/NSLog.h"
#include "Video/TRVVideoBasic/Base/Metal/TRVMetalDevice.h"
#include "Video/TRVVideoMProcessor/Base/TRVConfigurationManager.h"

TRVEncodeOperation::TRVEncodeOperation() {
    // A failure here is only logged; the operation is still built.
    const CVReturn status = CVMetalTextureCacheCreate(
        nullptr, TRVMetalDevice::sharedMetalDevice().metalDevice()->device(), nullptr, &textureCache_);
    if (status != kCVReturnSuccess) {
        NSLog("Metal: Failed to initialize metal texture cache. Return status is %d", status);
    }
}

void TRVEncodeOperation::newTextureAvailable(const TRVTexture& texture, int64_t) {
    setupScreenPixelBufferForDrawable(texture, texture.frameTime());
}

void TRVEncodeOperation::setupScreenPixelBufferForDrawable(const TRVTexture& texture, CMTime time) {
    const auto& source = texture.texture();
    const auto& commandBuffer = texture.commandBuffer();
    // Without a picture, a command buffer to record into, or a cache to make the GPU view, the
    // frame gets no encode picture and is not counted in droppedFrames_.
    if (!source || !commandBuffer || !textureCache_) return;
    // The pool is remade when the size changes or no pool exists (first frame, or an earlier
    // creation failed). For example, a 1280x720 stream turning to 720x1280 recreates it once, and
    // later frames reuse it.
    if (width_ != static_cast<int64_t>(source->width()) || height_ != static_cast<int64_t>(source->height()) || !pool_) {
        width_ = static_cast<int64_t>(source->width());
        height_ = static_cast<int64_t>(source->height());
        // Buffers of the old size still held by receivers stay valid; they are freed when released.
        pool_.reset();
        CVPixelBufferAttributes attributes;
        attributes.pixelFormatType = kCVPixelFormatType_32BGRA;
        attributes.width = source->width();
        attributes.height = source->height();
        attributes.ioSurfaceBacked = true;
        attributes.metalCompatibility = true;
        CVPixelBufferPoolAttributes poolAttributes;
        poolAttributes.maximumBufferAge = std::chrono::seconds(0);
        // On failure the pool stays empty, so this frame returns below and the next frame tries
        // again.
        if (CVPixelBufferPoolCreate(&poolAttributes, &attributes, &pool_) != kCVReturnSuccess) pool_.reset();
    }
    if (!pool_) return;
    CVPixelBufferPoolAuxAttributes aux;
    // The threshold caps live buffers from this pool at kMaximumPixelBuffers (8). With all 8 still
    // held, creation fails and the frame is counted as dropped.
    aux.allocationThreshold = kMaximumPixelBuffers;
    CVPixelBufferRef pixelBuffer;
    if (CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(pool_, &aux, &pixelBuffer) != kCVReturnSuccess) {
        ++droppedFrames_;
        return;
    }
    // Taken per frame, so bytesPerRow() reports the stride of the latest buffer, which may exceed
    // width * 4 because of row padding.
    bytesPerRow_ = CVPixelBufferGetBytesPerRow(pixelBuffer);
    CVMetalTextureRef textureOut;
    // The texture shares the pixel buffer's memory, so the blit below writes straight into the
    // buffer; plane 0, since BGRA has one plane.
    if (CVMetalTextureCacheCreateTextureFromImage(nullptr, textureCache_, pixelBuffer, nullptr, MTLPixelFormatBGRA8Unorm,
                                                  source->width(), source->height(), 0,
                                                  &textureOut) != kCVReturnSuccess) {
        return;
    }
    auto blit = commandBuffer->blitCommandEncoder();
    if (!blit) return;
    // Copies the whole source at mip level 0 and slice 0; both textures are the same size because
    // the pool was made from this source's width and height.
    blit->copyFromTexture(source, 0, 0, MTLOrigin{0, 0, 0}, MTLSize{source->width(), source->height(), source->depth()},
                          CVMetalTextureGetTexture(textureOut), 0, 0, MTLOrigin{0, 0, 0});
    blit->endEncoding();
    // Only a weak reference goes into the handler, so a frame in flight does not keep the delegate
    // alive; if the delegate is gone by completion, the buffer is just dropped.
    std::weak_ptr<TRVEncodeOperationDelegate> weakDelegate = delegate_;
    commandBuffer->addCompletedHandler(
        [pixelBuffer, textureOut, time, weakDelegate](MTLCommandBuffer&) mutable {
            // The completion handler does not run on the processing queue; this hop delivers the
            // buffer on mpQueue like the rest of processing.
            dispatch_async(TRVConfigurationManager::sharedConfigurationManager()->mpQueue(),
                           [pixelBuffer = std::move(pixelBuffer), textureOut = std::move(textureOut), time,
                            weakDelegate]() mutable {
                               // The GPU view goes first: the buffer is the receiver's to lock.
                               textureOut.reset();
                               if (auto receiver = weakDelegate.lock()) receiver->trvEncodeOperation(pixelBuffer, time);
                           });
        });
}
