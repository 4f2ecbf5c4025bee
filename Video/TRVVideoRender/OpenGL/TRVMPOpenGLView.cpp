/*
 * Renders pictures off screen in the processing device's own context. renderFrame computes vertex
 * and texture coordinates for the picture's crop, rotation, flip and fill against the current
 * buffer size. It then makes the device context current, binds the TRVMPOffScreenRender
 * framebuffer, draws through a texture cache chosen by buffer kind, and finishes with glFinish.
 * layoutSubviews writes the buffer size, which the drawing code reads under mutex_. Activity
 * notifications queue context work on the configuration manager's mp queue.
 */
#include "Video/TRVVideoRender/OpenGL/TRVMPOpenGLView.h"

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/OpenGLES/EAGLExitGate.h"
#include "Platform/UIKit/UIApplication.h"
#include "Video/TRVVideoBasic/Base/OpenGL/TRVOpenGLDevice.h"
#include "Video/TRVVideoBasic/Common/TRVOpenGLTexture.h"
#include "Video/TRVVideoBasic/Common/TRVPixelBuffer.h"
#include "Video/TRVVideoBasic/Common/TRVVertexData.h"
#include "Video/TRVVideoMProcessor/Base/TRVConfigurationManager.h"

namespace {
TRVOpenGLDevice& device() { return TRVOpenGLDevice::sharedOpenGLDevice(); }
}  // namespace

std::shared_ptr<TRVMPOpenGLView> TRVMPOpenGLView::create(const CGRect& frame, std::unique_ptr<TRVDefaultShader> shader) {
    // configure runs after construction because it uses shared_from_this.
    auto view = std::make_shared<TRVMPOpenGLView>(frame, std::move(shader));
    view->configure();
    return view;
}

TRVMPOpenGLView::TRVMPOpenGLView(const CGRect& frame, std::unique_ptr<TRVDefaultShader> shader)
    : UIView(frame), shader_(shader ? std::move(shader) : std::make_unique<TRVDefaultShader>()) {}

TRVMPOpenGLView::~TRVMPOpenGLView() {
    auto center = NSNotificationCenter::defaultCenter();
    center->removeObserver(resignObserver_);
    center->removeObserver(activeObserver_);
    // GL objects go in the device's context, which is then left not current on this thread.
    device().ensureGLContext();
    nv12TextureCache_.reset();
    rgbTextureCache_.reset();
    i420TextureCache_.reset();
    offScreenRender_.reset();
    shader_.reset();
    device().disEnsureGLContext();
}

void TRVMPOpenGLView::configure() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The initial buffer size is the frame size; an empty frame gives an off-screen render
        // without a framebuffer until useFBO sees a size.
        bufferSize_ = frame().size;
    }
    // No context of its own: caches and framebuffer all live in the device's context.
    glContext_ = device().context();
    if (!offScreenRender_) offScreenRender_ = std::make_unique<TRVMPOffScreenRender>(bufferSize());
    std::weak_ptr<TRVMPOpenGLView> weakSelf = std::static_pointer_cast<TRVMPOpenGLView>(shared_from_this());
    auto center = NSNotificationCenter::defaultCenter();
    resignObserver_ = center->addObserver(UIApplicationWillResignActiveNotification, [weakSelf](const NSNotification&) {
        if (auto self = weakSelf.lock()) self->teardownGL();
    });
    activeObserver_ = center->addObserver(UIApplicationDidBecomeActiveNotification, [weakSelf](const NSNotification&) {
        if (auto self = weakSelf.lock()) self->setupGL();
    });
    if (UIApplication::sharedApplication()->applicationState() == UIApplicationStateActive) setupGL();
}

void TRVMPOpenGLView::setupGL() {
    // The work is queued on the mp queue, wrapped by EAGLExitGate::gated; only the device context
    // is made current there and dithering is switched off.
    dispatch_async(TRVConfigurationManager::sharedConfigurationManager()->mpQueue(), EAGLExitGate::gated([] {
        if (device().ensureGLContext()) glDisable(GL_DITHER);
    }));
}

void TRVMPOpenGLView::teardownGL() {
    dispatch_async(TRVConfigurationManager::sharedConfigurationManager()->mpQueue(),
                   EAGLExitGate::gated([] { device().ensureGLContext(); }));
}

void TRVMPOpenGLView::layoutSubviews() {
    const CGSize size = frame().size;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bufferSize_ = size;
    }
    // Only the stored size changes; the renderbuffer keeps its storage.
    if (offScreenRender_) offScreenRender_->setSize(size);
}

CGSize TRVMPOpenGLView::bufferSize() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bufferSize_;
}

void TRVMPOpenGLView::setSize(CGSize size) {
    std::weak_ptr<TRVMPOpenGLView> weakSelf = std::static_pointer_cast<TRVMPOpenGLView>(shared_from_this());
    dispatch_async(dispatch_get_main_queue(), [weakSelf, size] {
        auto self = weakSelf.lock();
        if (!self) return;
        if (auto receiver = self->delegate()) receiver->videoViewDidChangeVideoSize(self.get(), size);
    });
}

// Texture buffers and pixel buffers report their own size and crop, with the pixel buffer's full
// size taken from CVPixelBuffer. Any other buffer uses the frame's size as both size and crop, at
// origin 0,0.
void TRVMPOpenGLView::getWidth(int32_t* width, int32_t* height, int32_t* cropWidth, int32_t* cropHeight,
                               int32_t* cropX, int32_t* cropY, const TRVVideoRenderFrame& frame) {
    if (auto texture = std::dynamic_pointer_cast<TRVOpenGLTexture>(frame.buffer())) {
        *width = static_cast<int32_t>(texture->width());
        *height = static_cast<int32_t>(texture->height());
        *cropWidth = static_cast<int32_t>(texture->cropWidth());
        *cropHeight = static_cast<int32_t>(texture->cropHeight());
        *cropX = static_cast<int32_t>(texture->cropX());
        *cropY = static_cast<int32_t>(texture->cropY());
    } else if (auto buffer = std::dynamic_pointer_cast<TRVPixelBuffer>(frame.buffer())) {
        *width = static_cast<int32_t>(CVPixelBufferGetWidth(buffer->pixelBuffer()));
        *height = static_cast<int32_t>(CVPixelBufferGetHeight(buffer->pixelBuffer()));
        *cropWidth = static_cast<int32_t>(buffer->cropWidth());
        *cropHeight = static_cast<int32_t>(buffer->cropHeight());
        *cropX = static_cast<int32_t>(buffer->cropX());
        *cropY = static_cast<int32_t>(buffer->cropY());
    } else {
        *width = *cropWidth = static_cast<int32_t>(frame.width());
        *height = *cropHeight = static_cast<int32_t>(frame.height());
        *cropX = *cropY = 0;
    }
}

bool TRVMPOpenGLView::setupTexturesForFrame(const TRVVideoRenderFrame& frame) {
    int32_t width = 0, height = 0, cropWidth = 0, cropHeight = 0, cropX = 0, cropY = 0;
    getWidth(&width, &height, &cropWidth, &cropHeight, &cropX, &cropY, frame);
    const int64_t rotation = frame.rotation();
    // When update returns false nothing is recomputed, and gVertices_ and tVertices_ keep their
    // previous values.
    if (!geometry_.update({width, height, cropWidth, cropHeight, cropX, cropY, rotation, frame.flipMode(),
                           frame.fillMode(), CGRectZero})) {
        return false;
    }
    const CGSize size = bufferSize();
    // The target rect is the current buffer size at origin 0,0; for example 375×667 gives (0, 0,
    // 375, 667).
    TRVRenderGetVertexTextureData(cropX, cropY, cropWidth, cropHeight, static_cast<uint32_t>(width),
                                  static_cast<uint32_t>(height), frame.rotation(), frame.flipMode(), frame.fillMode(),
                                  CGRectMake(0, 0, size.width, size.height), frame, gVertices_, tVertices_);
    return true;
}

void TRVMPOpenGLView::draw(const TRVVideoRenderFrame& frame) {
    // Texture buffers are drawn straight from their GL name, without a cache.
    if (auto texture = std::dynamic_pointer_cast<TRVOpenGLTexture>(frame.buffer())) {
        shader_->applyShadingRGBForVertexCoordinates(gVertices_, tVertices_, texture->openglTexture());
        return;
    }
    if (auto buffer = std::dynamic_pointer_cast<TRVPixelBuffer>(frame.buffer())) {
        switch (CVPixelBufferGetPixelFormatType(buffer->pixelBuffer())) {
            case kCVPixelFormatType_32BGRA:
            case kCVPixelFormatType_32ARGB:
                if (!rgbTextureCache_) rgbTextureCache_ = TRVRGBTextureCache::initWithContext(glContext_);
                if (!rgbTextureCache_) return;
                if (rgbTextureCache_->uploadFrameToTextures(frame)) {
                    shader_->applyShadingRGBForVertexCoordinates(gVertices_, tVertices_,
                                                                 rgbTextureCache_->inputImageTexture());
                }
                rgbTextureCache_->releaseTextures();
                return;
            case kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange:
            case kCVPixelFormatType_420YpCbCr8BiPlanarFullRange:
                if (!nv12TextureCache_) nv12TextureCache_ = TRVNV12TextureCache::initWithContext(glContext_);
                if (!nv12TextureCache_) return;
                if (nv12TextureCache_->uploadFrameToTextures(frame)) {
                    shader_->applyShadingNV12ForVertexCoordinates(gVertices_, tVertices_, nv12TextureCache_->yTexture(),
                                                                  nv12TextureCache_->uvTexture());
                }
                nv12TextureCache_->releaseTextures();
                return;
            // Pixel formats other than the two RGB and two NV12 ones are not drawn.
            default:
                return;
        }
    }
    // Every buffer that is neither a texture nor a pixel buffer goes through the I420 cache, which
    // converts it with toI420.
    if (!i420TextureCache_) i420TextureCache_ = std::make_unique<TRVI420TextureCache>(glContext_);
    if (i420TextureCache_->uploadFrameToTextures(frame)) {
        shader_->applyShadingI420ForVertexCoordinates(gVertices_, tVertices_, i420TextureCache_->yTexture(),
                                                      i420TextureCache_->uTexture(), i420TextureCache_->vTexture());
    }
}

void TRVMPOpenGLView::renderFrame(std::shared_ptr<TRVVideoRenderFrame> frame) {
    auto receiver = delegate();
    if (receiver) receiver->videoViewRenderDispatchBegin(this, TRVRenderTimeMs());
    videoFrame_ = std::move(frame);
    // A null frame, or one whose stamp equals the last drawn stamp, is not drawn; for example, a
    // second picture stamped 1000 after one stamped 1000 is dropped. Before the first draw the
    // last stamp is empty, so any stamp, including 0, is drawn.
    if (!videoFrame_ || (lastDrawnFrameTimeStampNs_ && *lastDrawnFrameTimeStampNs_ == videoFrame_->timeStampNs())) {
        return;
    }
    if (receiver) {
        receiver->videoViewRenderDispatchEnd(this, TRVRenderTimeMs());
        receiver->videoViewRenderDuration(this, TRVRenderTimeMs());
        receiver->videoViewRenderReallyBegin(this, TRVRenderTimeMs());
    }
    setupTexturesForFrame(*videoFrame_);
    // If the device context cannot be made current, the picture is dropped and its stamp is not
    // recorded.
    if (!device().ensureGLContext()) return;
    offScreenRender_->useFBO();
    draw(*videoFrame_);
    offScreenRender_->presentRender();
    // The stamp is recorded even when draw found nothing to draw for the buffer's format.
    lastDrawnFrameTimeStampNs_ = videoFrame_->timeStampNs();
}
