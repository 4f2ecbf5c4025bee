/*
 * Builds the head and its processing graph once, keeps the processing context's GL state in step
 * with the application's active state, and decides per frame which work renderFrame does. A frame
 * whose stamp repeats the last one is skipped. Otherwise the encode picture may come straight from
 * the input (as is, converted or cropped on the CPU). The GL draw into fboRender_ runs only when
 * the delegate wants a preview or no such shortcut exists. The drawn texture goes through the
 * fan-out, whose ends call trvPreviewOperation and trvEncodeOperation, while a shortcut buffer
 * goes straight to trvEncodeOperation.
 */
#include "Video/TRVVideoMProcessor/OpenGL/TRVMPEAGLVideoView.h"

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/OpenGLES/EAGLExitGate.h"
#include "Platform/UIKit/UIApplication.h"
#include "Video/TRVVideoBasic/Base/OpenGL/TRVDefaultShader.h"
#include "Video/TRVVideoBasic/Base/OpenGL/TRVOpenGLDevice.h"
#include "Video/TRVVideoBasic/Common/TRVPixelBuffer.h"
#include "Video/TRVVideoBasic/Common/TRVVertexData.h"
#include "Video/TRVVideoMProcessor/Base/TRVConfigurationManager.h"
#include "Video/TRVVideoMProcessor/Base/TRVMPNV12Converter.h"
#include "Video/TRVVideoMProcessor/Base/TRVMPUtil.h"
#include "Video/TRVVideoMProcessor/OpenGL/Operation/TRVGLByPassFlowOperation.h"
#include "Video/TRVVideoMProcessor/OpenGL/Operation/TRVGLEncodeOperation.h"
#include "Video/TRVVideoMProcessor/OpenGL/Operation/TRVGLFBORender.h"
#include "Video/TRVVideoMProcessor/OpenGL/Operation/TRVGLMirroredOperation.h"
#include "Video/TRVVideoMProcessor/OpenGL/Operation/TRVGLPreviewOperation.h"
#include "Video/TRVVideoMProcessor/OpenGL/Operation/TRVGLWaterMarkOperation.h"
#include "Video/TRVVideoMProcessor/OpenGL/TRVMPNV12TextureCache.h"
#include "Video/TRVVideoMProcessor/OpenGL/TRVMPRGBTextureCache.h"

namespace {

TRVOpenGLDevice& device() { return TRVOpenGLDevice::sharedOpenGLDevice(); }

dispatch_queue_t processingQueue() { return TRVConfigurationManager::sharedConfigurationManager()->mpQueue(); }

}  // namespace

// configure as shown always returns true. weak_from_this inside configure needs the head already
// owned by a shared_ptr, which is why it runs here after make_shared and not in the constructor.
std::shared_ptr<TRVMPEAGLVideoView> TRVMPEAGLVideoView::init() {
    auto head = std::make_shared<TRVMPEAGLVideoView>(Key{});
    if (!head->configure()) return nullptr;
    return head;
}

TRVMPEAGLVideoView::TRVMPEAGLVideoView(Key) : shader_(std::make_unique<TRVDefaultShader>()) {}

// Observers are removed first so no notification reaches a half-destroyed head. The frame is
// dropped before the context is made current, the GL holders are released after it, and the
// context is given back only when the device has been made.
TRVMPEAGLVideoView::~TRVMPEAGLVideoView() {
    auto center = NSNotificationCenter::defaultCenter();
    center->removeObserver(resignObserver_);
    center->removeObserver(activeObserver_);
    // GL objects go with the processing context current (the module releases its head on the
    // processing queue).
    videoFrame_.reset();
    TRVOpenGLDevice::ensureMadeGLContext();
    nv12TextureCache_.reset();
    rgbTextureCache_.reset();
    shader_.reset();
    fboRender_.reset();
    bypassFlowOperation_.reset();
    previewMirroredOperation_.reset();
    encodeMirroredOperation_.reset();
    previewWaterMarkOperation_.reset();
    encodeWaterMarkOperation_.reset();
    previewOperation_.reset();
    encodeOperation_.reset();
    if (TRVOpenGLDevice::isMade()) device().disEnsureGLContext();
}

bool TRVMPEAGLVideoView::configure() {
    // The processing context is made with the first frame that is drawn (see prepareGL).
    fboRender_ = std::make_unique<TRVGLFBORender>();

    // The observers capture a weak pointer so the notification center never keeps the head alive;
    // a head already gone ignores the notification.
    std::weak_ptr<TRVMPEAGLVideoView> weakSelf = weak_from_this();
    auto center = NSNotificationCenter::defaultCenter();
    resignObserver_ = center->addObserver(UIApplicationWillResignActiveNotification, [weakSelf](const NSNotification&) {
        if (auto self = weakSelf.lock()) self->willResignActive();
    });
    activeObserver_ = center->addObserver(UIApplicationDidBecomeActiveNotification, [weakSelf](const NSNotification&) {
        if (auto self = weakSelf.lock()) self->didBecomeActive();
    });
    // No became-active notification arrives for a state that is already active, so setup runs at
    // once in that case.
    if (UIApplication::sharedApplication()->applicationState() == UIApplicationStateActive) setupGL();

    bypassFlowOperation_ = std::make_shared<TRVGLByPassFlowOperation>();
    previewMirroredOperation_ = std::make_shared<TRVGLMirroredOperation>(true);
    previewWaterMarkOperation_ = std::make_shared<TRVGLWaterMarkOperation>(true);
    previewOperation_ = std::make_shared<TRVGLPreviewOperation>();
    // The ends hold their delegate weakly, so the head owning the graph forms no cycle.
    previewOperation_->setDelegate(std::weak_ptr<TRVGLPreviewOperationDelegate>(shared_from_this()));
    encodeMirroredOperation_ = std::make_shared<TRVGLMirroredOperation>(false);
    encodeWaterMarkOperation_ = std::make_shared<TRVGLWaterMarkOperation>(false);
    encodeOperation_ = std::make_shared<TRVGLEncodeOperation>();
    encodeOperation_->setDelegate(std::weak_ptr<TRVGLEncodeOperationDelegate>(shared_from_this()));

    addTarget(bypassFlowOperation_, 0);
    bypassFlowOperation_->addTarget(previewMirroredOperation_, 0);
    // Fan-out slot 0 feeds the preview branch and slot 1 the encode branch, matching the order of
    // setBranches(preview, encode).
    bypassFlowOperation_->addTarget(encodeMirroredOperation_, 1);
    previewMirroredOperation_->addTarget(previewWaterMarkOperation_, 0);
    previewWaterMarkOperation_->addTarget(previewOperation_, 0);
    encodeMirroredOperation_->addTarget(encodeWaterMarkOperation_, 0);
    encodeWaterMarkOperation_->addTarget(encodeOperation_, 0);
    return true;
}

CGSize TRVMPEAGLVideoView::videoFrameSize() const {
    std::lock_guard<std::mutex> lock(sizeMutex_);
    return videoFrameSize_;
}

CGRect TRVMPEAGLVideoView::viewBounds() const {
    std::lock_guard<std::mutex> lock(sizeMutex_);
    return viewBounds_;
}

void TRVMPEAGLVideoView::setSize(CGSize size) {
    std::weak_ptr<TRVMPEAGLVideoView> weakSelf = weak_from_this();
    // Size and bounds are written together under one lock, so the processing queue never reads a
    // new size with old bounds; 720×1280 gives bounds (0, 0, 720, 1280). The delegate is told
    // outside the lock.
    dispatch_async(dispatch_get_main_queue(), [weakSelf, size] {
        auto self = weakSelf.lock();
        if (!self) return;
        {
            std::lock_guard<std::mutex> lock(self->sizeMutex_);
            self->videoFrameSize_ = size;
            self->viewBounds_ = CGRectMake(0, 0, size.width, size.height);
        }
        if (auto receiver = self->delegate()) receiver->videoViewDidChangeVideoSize(self.get(), size);
    });
}

// ---- activation ----

void TRVMPEAGLVideoView::setupGL() {
    dispatch_async(processingQueue(), EAGLExitGate::gated([] {
        // Dither is turned off only when the context could be made current.
        if (TRVOpenGLDevice::ensureMadeGLContext()) glDisable(GL_DITHER);
    }));
}

bool TRVMPEAGLVideoView::prepareGL() {
    // The first call caches the device's context and turns dither off; later calls only make it
    // current. A false result makes renderFrame skip the draw.
    if (!glContext_) {
        glContext_ = device().context();
        if (!glContext_ || !device().ensureGLContext()) return false;
        glDisable(GL_DITHER);
        return true;
    }
    return device().ensureGLContext();
}

void TRVMPEAGLVideoView::teardownGL() {
    std::weak_ptr<TRVMPEAGLVideoView> weakSelf = weak_from_this();
    // Drops the current frame and both texture caches with the context current;
    // drawPixelBufferFrame rebuilds a cache on its next use.
    dispatch_async(processingQueue(), EAGLExitGate::gated([weakSelf] {
        auto self = weakSelf.lock();
        if (!self) return;
        self->videoFrame_.reset();
        TRVOpenGLDevice::ensureMadeGLContext();
        self->nv12TextureCache_.reset();
        self->rgbTextureCache_.reset();
    }));
}

void TRVMPEAGLVideoView::didBecomeActive() { setupGL(); }

void TRVMPEAGLVideoView::willResignActive() { teardownGL(); }

// ---- drawing (processing queue) ----

bool TRVMPEAGLVideoView::getWidth(int32_t* width, int32_t* height, int32_t* cropWidth, int32_t* cropHeight,
                                  int32_t* cropX, int32_t* cropY, const TRVVideoRenderFrame& frame) {
    auto buffer = std::dynamic_pointer_cast<TRVPixelBuffer>(frame.buffer());
    // Only TRVPixelBuffer frames carry a crop; for any other buffer the quad stays as it was.
    if (!buffer) return false;
    *width = static_cast<int32_t>(buffer->bufferWidth());
    *height = static_cast<int32_t>(buffer->bufferHeight());
    *cropWidth = static_cast<int32_t>(buffer->cropWidth());
    *cropHeight = static_cast<int32_t>(buffer->cropHeight());
    *cropX = static_cast<int32_t>(buffer->cropX());
    *cropY = static_cast<int32_t>(buffer->cropY());
    return true;
}

void TRVMPEAGLVideoView::setupTexturesForFrame(const TRVVideoRenderFrame& frame) {
    int32_t width = 0, height = 0, cropWidth = 0, cropHeight = 0, cropX = 0, cropY = 0;
    if (!getWidth(&width, &height, &cropWidth, &cropHeight, &cropX, &cropY, frame)) return;
    const int64_t rotation = frame.rotation();
    const int64_t flip = frame.flipMode();
    const int64_t fill = frame.fillMode();
    const CGRect bounds = viewBounds();
    // update returns false when nothing changed, so the quad and the render target are kept; after
    // a change the quad is recomputed and fboRender_ is reset.
    if (!geometry_.update({width, height, cropWidth, cropHeight, cropX, cropY, rotation, flip, fill, bounds})) return;
    TRVMPGetVertexTextureData(cropX, cropY, cropWidth, cropHeight, static_cast<uint32_t>(width),
                              static_cast<uint32_t>(height), frame.rotation(), frame.flipMode(), frame.fillMode(),
                              bounds, frame, gVertices_, tVertices_);
    fboRender_->resetFBORender();
}

OSType TRVMPEAGLVideoView::inputPixelFormat(const TRVVideoRenderFrame& frame) {
    auto buffer = std::dynamic_pointer_cast<TRVPixelBuffer>(frame.buffer());
    // Gives 0 without a pixel buffer, which isDrawable rejects, so the target is cleared before
    // the draw.
    return buffer && buffer->pixelBuffer() ? CVPixelBufferGetPixelFormatType(buffer->pixelBuffer()) : 0;
}

bool TRVMPEAGLVideoView::isDrawable(OSType format) {
    return format == kCVPixelFormatType_32BGRA || format == kCVPixelFormatType_32ARGB ||
           format == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange ||
           format == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
}

bool TRVMPEAGLVideoView::quadCoversTarget() const {
    // The quad is axis-aligned: it covers the viewport when every corner lies on or beyond it.
    for (float position : gVertices_) {
        // Each coordinate must be at or past an edge. A letterboxed quad with x at ±0.8 fails and
        // so forces a clear; NaN fails too, since both comparisons are false.
        if (!(position <= -1.0f || position >= 1.0f)) return false;
    }
    return true;
}

void TRVMPEAGLVideoView::drawPixelBufferFrame(const TRVVideoRenderFrame& frame) {
    auto buffer = std::dynamic_pointer_cast<TRVPixelBuffer>(frame.buffer());
    if (!buffer) return;
    switch (CVPixelBufferGetPixelFormatType(buffer->pixelBuffer())) {
        case kCVPixelFormatType_32BGRA:
        case kCVPixelFormatType_32ARGB:
            // The cache is made lazily, after creation or after teardownGL, and its textures are
            // released each frame even when the upload failed.
            if (!rgbTextureCache_) rgbTextureCache_ = TRVMPRGBTextureCache::initWithContext(glContext_);
            if (rgbTextureCache_ && rgbTextureCache_->uploadFrameToTextures(frame)) {
                shader_->applyShadingRGBForVertexCoordinates(gVertices_, tVertices_,
                                                             rgbTextureCache_->inputImageTexture());
            }
            if (rgbTextureCache_) rgbTextureCache_->releaseTextures();
            break;
        case kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange:
        case kCVPixelFormatType_420YpCbCr8BiPlanarFullRange:
            if (!nv12TextureCache_) nv12TextureCache_ = TRVMPNV12TextureCache::initWithContext(glContext_);
            if (nv12TextureCache_ && nv12TextureCache_->uploadFrameToTextures(frame)) {
                shader_->applyShadingNV12ForVertexCoordinates(gVertices_, tVertices_, nv12TextureCache_->yTexture(),
                                                              nv12TextureCache_->uvTexture());
            }
            if (nv12TextureCache_) nv12TextureCache_->releaseTextures();
            break;
        default:
            // Nothing is drawn: the picture goes on as opaque black.
            break;
    }
}

void TRVMPEAGLVideoView::renderFrame(std::shared_ptr<TRVVideoRenderFrame> frame) {
    videoFrame_ = std::move(frame);
    // The frame is kept even when it is then skipped as a repeat.
    if (!videoFrame_) return;
    // Only a repeat of the stamp last drawn is skipped; the very first frame is drawn whatever
    // its stamp (0 included).
    if (lastDrawnFrameTimeStampNs_ && *lastDrawnFrameTimeStampNs_ == videoFrame_->timeStampNs()) return;
    const auto receiver = delegate();
    // Preview is asked for per frame, so the preview branch starts and stops with the delegate's
    // answer.
    const bool preview = receiver && receiver->videoViewWantsMPProcessorPreview(this);
    // An encode picture that would show the input unchanged is not drawn: a bi-planar input goes
    // on as it is, a BGRA one (the filter stage's output) is converted once on the CPU, and the
    // crop rectangle of a bi-planar one (a camera picture of another aspect) is copied out.
    // Drawing and reading it back would give the same picture at a far higher cost.
    CVPixelBufferRef encodeReady;
    bool encodeDone = false;
    // No buffer free in the converter's pool: the frame is dropped from the encode branch.
    auto converter = [this]() -> TRVMPNV12Converter& {
        if (!nv12Converter_) nv12Converter_ = std::make_unique<TRVMPNV12Converter>();
        return *nv12Converter_;
    };
    // An undrawn buffer the converter does not handle leaves encodeDone false, so the encode
    // picture is drawn instead.
    if (const CVPixelBufferRef undrawn = TRVMPUtil::encodeUndrawnBuffer(*videoFrame_)) {
        const OSType format = CVPixelBufferGetPixelFormatType(undrawn);
        if (format == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange ||
            format == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange) {
            encodeReady = undrawn;
            encodeDone = true;
        } else if (TRVMPNV12Converter::converts(format)) {
            encodeReady = converter().convert(undrawn);
            encodeDone = true;
        }
    } else if (const auto cropped = TRVMPUtil::encodeCroppedBuffer(*videoFrame_, videoFrameSize())) {
        encodeReady = converter().crop(*cropped);
        encodeDone = true;
    }
    // For example, with preview off and an NV12 input, nothing is drawn and the input goes to the
    // encoder. With preview on and a BGRA input, the preview is drawn while the encode picture
    // comes from the converter.
    if (preview || !encodeDone) {
        setupTexturesForFrame(*videoFrame_);
        // Returning here also leaves the stamp unrecorded, so a repeat of this frame is tried
        // again.
        if (!prepareGL()) return;
        const CGSize size = videoFrameSize();
        // A picture drawn over the whole target needs no clear first.
        const OSType format = inputPixelFormat(*videoFrame_);
        if (!fboRender_->useFBORender(size, !isDrawable(format) || !quadCoversTarget())) return;
        drawPixelBufferFrame(*videoFrame_);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);

        outputTexture_ = TRVTexture::initWithFarmeBuffer(fboRender_->frameBuffer(), fboRender_->frameBufferTexture(),
                                                         size, videoFrame_->frameTime());
        // With preview wanted and a shortcut found, this is (true, false), and only the preview
        // branch runs on the drawn texture.
        bypassFlowOperation_->setBranches(preview, !encodeDone);
        // The drawn encode picture keeps the range an NV12 input had.
        encodeOperation_->setOutputPixelFormat(format);
        updateTargetsWithTexture(outputTexture_);
    }
    // A shortcut picture reaches the delegate directly, so it passes through neither the encode
    // mirror nor the encode watermark. It is sent after the graph has been handed the drawn
    // texture.
    if (encodeReady) trvEncodeOperation(encodeReady, videoFrame_->frameTime());
    // The stamp is recorded even when nothing was drawn, so a shortcut-only frame also counts for
    // the repeat check.
    lastDrawnFrameTimeStampNs_ = videoFrame_->timeStampNs();
}

void TRVMPEAGLVideoView::trvPreviewOperation(const TRVTexture& texture, CMTime /*frameTime*/) {
    // Complete for every context of the share group before anyone else draws it.
    glFlush();
    auto receiver = delegate();
    if (!receiver) return;
    // The hold lasts only for the delegate's call; once the call returns, the framebuffer may be
    // drawn into again.
    previewTextureHold_ = texture.hold();
    receiver->videoViewDidMPProcessorGLRender(this, texture.glTexture(), texture.glSize());
    previewTextureHold_.reset();
}

void TRVMPEAGLVideoView::trvEncodeOperation(const CVPixelBufferRef& pixelBuffer, CMTime frameTime) {
    // Without a delegate the picture is dropped.
    if (auto receiver = delegate()) receiver->videoViewDidMPProcessor(this, pixelBuffer, frameTime);
}
