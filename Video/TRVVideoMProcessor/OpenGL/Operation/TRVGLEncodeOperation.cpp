/*
 * Ends the encode branch: each incoming texture is converted by the NV12 read-back into a free
 * buffer taken from a bounded pixel-buffer pool, and only a fully read buffer reaches the
 * delegate. The pool is made lazily on the first frame after a size or format change has freed it.
 * When the pool has no buffer to give, the frame is dropped and counted instead.
 */
#include "Video/TRVVideoMProcessor/OpenGL/Operation/TRVGLEncodeOperation.h"

#include "Platform/Foundation/NSLog.h"
#include "Video/TRVVideoBasic/Base/OpenGL/TRVOpenGLDevice.h"

namespace {

bool ensureContext() { return TRVOpenGLDevice::sharedOpenGLDevice().ensureGLContext(); }

}  // namespace

TRVGLEncodeOperation::TRVGLEncodeOperation() : outputFormat_(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange) {}

TRVGLEncodeOperation::~TRVGLEncodeOperation() {
    freeFBO();
    // The read-back's GL objects go with the processing context current.
    if (readBack_ && TRVOpenGLDevice::ensureMadeGLContext()) readBack_.reset();
}

void TRVGLEncodeOperation::setOutputPixelFormat(OSType format) {
    // Any format other than video range falls back to full range, so only these two formats reach
    // the pool; an unchanged format keeps the current pool.
    if (format != kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange) format = kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
    if (format == outputFormat_) return;
    outputFormat_ = format;
    freeFBO();
}

void TRVGLEncodeOperation::createFBO() {
    // With a zero or negative size no pool is made, and takePixelBuffer then skips the frame
    // without counting it as dropped.
    if (width_ <= 0 || height_ <= 0) return;
    CVPixelBufferAttributes attributes;
    attributes.pixelFormatType = outputFormat_;
    attributes.width = static_cast<size_t>(width_);
    attributes.height = static_cast<size_t>(height_);
    // Rows of whole packed texels (four pixels) for the read-back.
    attributes.bytesPerRowAlignment = 64;
    attributes.ioSurfaceBacked = true;
    attributes.openGLESCompatibility = true;
    CVPixelBufferPoolAttributes poolAttributes;
    poolAttributes.maximumBufferAge = std::chrono::seconds(0);  // idle buffers wait for the next frame
    if (CVPixelBufferPoolCreate(&poolAttributes, &attributes, &pool_) != kCVReturnSuccess) {
        NSLog("FBO size: %d, %d", width_, height_);
        // A failed create leaves no pool, so the next frame tries again.
        pool_.reset();
    }
}

void TRVGLEncodeOperation::freeFBO() {
    renderTarget_.reset();
    // Buffers still held by receivers stay valid; they are freed when released.
    pool_.reset();
}

bool TRVGLEncodeOperation::takePixelBuffer() {
    if (!pool_) createFBO();
    if (!pool_) return false;
    CVPixelBufferPoolAuxAttributes aux;
    // Caps the buffers alive at kMaximumPixelBuffers; once every one is still held, the create
    // fails rather than growing the pool.
    aux.allocationThreshold = kMaximumPixelBuffers;
    CVPixelBufferRef buffer;
    const CVReturn status = CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(pool_, &aux, &buffer);
    if (status != kCVReturnSuccess) {
        // Logs the first drop and then every hundredth: counts 0, 100 and 200 log, and the others
        // stay silent.
        if (droppedFrames_++ % 100 == 0) {
            NSLog("encode pixel buffers all in use (%d); frame dropped", static_cast<int>(status));
        }
        return false;
    }
    renderTarget_ = std::move(buffer);
    return true;
}

void TRVGLEncodeOperation::newTextureAvailable(const TRVTexture& texture, int64_t /*fromSourceIndex*/) {
    const CGSize size = texture.glSize();
    // A texture of another size, for example 1280x720 after 720x1280, frees the pool so that the
    // next buffer is made at the new size.
    if (static_cast<double>(width_) != size.width || static_cast<double>(height_) != size.height) {
        width_ = static_cast<int32_t>(size.width);
        height_ = static_cast<int32_t>(size.height);
        freeFBO();
    }
    if (!ensureContext() || !takePixelBuffer()) return;
    if (!readBack_) readBack_ = std::make_unique<TRVGLNV12ReadBack>();
    const bool complete = readBack_->readBack(texture.glTexture(), width_, height_, renderTarget_);
    // renderTarget_ is emptied whether or not the read succeeded; an incomplete buffer goes out of
    // scope at the end of the call and never reaches the delegate.
    CVPixelBufferRef output = std::move(renderTarget_);
    if (!complete) return;
    if (auto receiver = delegate_.lock()) receiver->trvEncodeOperation(output, texture.frameTime());
}
