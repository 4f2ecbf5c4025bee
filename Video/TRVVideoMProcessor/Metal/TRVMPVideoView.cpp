/*
 * Routes each frame to a Metal head chosen by the type of its buffer and relays the heads' results
 * to the delegate. renderFrame first decides whether the frame needs a head at all: it does when
 * the delegate wants preview or when the encode picture differs from the input. headForFrame then
 * picks the head and makes it on first use. Pass-through encode pictures go through handOnInOrder,
 * so they reach trvMPProcessor in the same order as drawn ones. The frame size is the only state
 * read from other threads, and it sits behind the mutex.
 */
#include "Video/TRVVideoMProcessor/Metal/TRVMPVideoView.h"

#include "Platform/Dispatch/Dispatch.h"
#include "Video/TRVVideoBasic/Base/Metal/TRVMetalDevice.h"
#include "Video/TRVVideoBasic/Common/TRVPixelBuffer.h"
#include "Video/TRVVideoMProcessor/Base/TRVConfigurationManager.h"
#include "Video/TRVVideoMProcessor/Base/TRVMPUtil.h"
#include "Video/TRVVideoMProcessor/Metal/TRVMPI420Renderer.h"
#include "Video/TRVVideoMProcessor/Metal/TRVMPPixelBufferRenderer.h"

// Checks by creating the system default device; that device is not kept.
bool TRVMPVideoView::isMetalAvailable() { return MTLCreateSystemDefaultDevice() != nullptr; }

std::shared_ptr<TRVMPI420Renderer> TRVMPVideoView::createI420Renderer() { return std::make_shared<TRVMPI420Renderer>(); }
std::shared_ptr<TRVMPNV12Renderer> TRVMPVideoView::createNV12Renderer() { return std::make_shared<TRVMPNV12Renderer>(); }
std::shared_ptr<TRVMPRGBRenderer> TRVMPVideoView::createRGBRenderer() { return std::make_shared<TRVMPRGBRenderer>(); }

CGSize TRVMPVideoView::videoFrameSize() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return videoFrameSize_;
}

void TRVMPVideoView::setSize(CGSize size) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        videoFrameSize_ = size;
    }
    // The weak capture lets the view be freed before the main queue runs the block; in that case
    // the block does nothing.
    std::weak_ptr<TRVMPVideoView> weakSelf = weak_from_this();
    dispatch_async(dispatch_get_main_queue(), [weakSelf, size] {
        auto self = weakSelf.lock();
        if (!self) return;
        if (auto receiver = self->delegate()) receiver->videoViewDidChangeVideoSize(self.get(), size);
    });
}

template <typename Head>
std::shared_ptr<TRVMPRenderer> TRVMPVideoView::ensure(std::shared_ptr<Head>& head, std::shared_ptr<Head> (*create)()) {
    if (!head) {
        head = create();
        // The view's shader type is copied only when the head is created; later changes to it do
        // not reach an existing head.
        head->setShaderType(shaderType());
        // A head that cannot be set up is dropped with the frame; the next frame tries again.
        if (!head->addRenderingDestination()) head.reset();
    }
    return head;
}

std::shared_ptr<TRVMPRenderer> TRVMPVideoView::headForFrame(const TRVVideoRenderFrame& frame) {
    // Any buffer that is not a TRVPixelBuffer is treated as I420.
    auto buffer = std::dynamic_pointer_cast<TRVPixelBuffer>(frame.buffer());
    if (!buffer) {
        auto head = ensure(rendererI420_, &TRVMPVideoView::createI420Renderer);
        if (head) head->setPixelFormat(3);
        return head;
    }
    const OSType format = CVPixelBufferGetPixelFormatType(buffer->pixelBuffer());
    if (format == kCVPixelFormatType_32BGRA || format == kCVPixelFormatType_32ARGB) {
        auto head = ensure(rendererRGB_, &TRVMPVideoView::createRGBRenderer);
        if (head) head->setPixelFormat(2);
        return head;
    }
    auto head = ensure(rendererNV12_, &TRVMPVideoView::createNV12Renderer);
    // Other bi-planar and remaining formats share the NV12 head and keep whatever pixel format it
    // had before.
    if (head && format == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange) head->setPixelFormat(1);
    if (head && format == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange) head->setPixelFormat(0);
    return head;
}

void TRVMPVideoView::renderFrame(std::shared_ptr<TRVVideoRenderFrame> frame) {
    if (!frame) return;
    videoFrame_ = std::move(frame);
    // Only a repeat of the stamp last drawn is skipped; the very first frame is drawn whatever
    // its stamp (0 included).
    if (!videoFrame_->buffer() || (lastFrameTimeNs_ && *lastFrameTimeNs_ == videoFrame_->timeStampNs())) return;
    const auto receiver = delegate();
    // Preview is requested only while a delegate exists and asks for it.
    const bool preview = receiver && receiver->videoViewWantsMPProcessorPreview(this);
    // An encode picture that would equal the input goes on as the input.
    const CVPixelBufferRef passThrough = TRVMPUtil::encodePassThroughBuffer(*videoFrame_);
    if (preview || !passThrough) {
        auto head = headForFrame(*videoFrame_);
        if (!head) return;
        head->setDelegate(std::weak_ptr<TRVMPRendererDelegate>(shared_from_this()));
        // The preview branch runs only when wanted, and the encode branch only when the encode
        // picture must be drawn.
        head->setBranches(preview, !passThrough);
        head->drawFrame(videoFrame_);
    }
    // Called after drawFrame has committed this frame's buffer, so its empty command buffer
    // completes after the drawn one.
    if (passThrough) handOnInOrder(passThrough, videoFrame_->frameTime());
    // Reached only when a head was found or none was needed. When making a head fails, the stamp
    // stays as it was, so a frame with the same stamp is tried again.
    lastFrameTimeNs_ = videoFrame_->timeStampNs();
}

void TRVMPVideoView::handOnInOrder(const CVPixelBufferRef& pixelBuffer, CMTime frameTime) {
    // Drawn pictures are handed on when their command buffer completes; command buffers complete
    // in commit order, so an empty one keeps this picture behind those drawn before it.
    auto commandBuffer = TRVMetalDevice::sharedMetalDevice().metalDevice()->commandQueue()->commandBuffer();
    std::weak_ptr<TRVMPVideoView> weakSelf = weak_from_this();
    commandBuffer->addCompletedHandler([weakSelf, pixelBuffer, frameTime](MTLCommandBuffer&) {
        // Completion handlers run on a Metal thread; hopping back to the processing queue delivers
        // pass-through pictures on the same queue as the heads' results.
        dispatch_async(TRVConfigurationManager::sharedConfigurationManager()->mpQueue(), [weakSelf, pixelBuffer, frameTime] {
            if (auto self = weakSelf.lock()) self->trvMPProcessor(pixelBuffer, frameTime);
        });
    });
    commandBuffer->commit();
}

void TRVMPVideoView::trvMPProcessor(const CVPixelBufferRef& pixelBuffer, CMTime frameTime) {
    if (auto receiver = delegate()) receiver->videoViewDidMPProcessor(this, pixelBuffer, frameTime);
}

void TRVMPVideoView::trvMPProcessorRender(const std::shared_ptr<MTLTexture>& texture) {
    if (auto receiver = delegate()) receiver->videoViewDidMPProcessorRender(this, texture);
}
