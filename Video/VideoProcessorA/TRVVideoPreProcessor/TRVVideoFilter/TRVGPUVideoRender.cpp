/*
 * Implements the render sink. A frame offered by setInputFramebuffer is held locked until
 * newFrameReadyAtTime takes it. That call compiles the swizzling program on the first frame, then
 * either draws the frame or reads it straight into a buffer from a pool sized by setInputSize,
 * tags the buffer's colour attachments and lends it through deliver. A new valid size rebuilds the
 * framebuffer and pool, and setFilterFBO recreates them if missing. GL work runs on the video
 * processing queue with the shared context current.
 */
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUVideoRender.h"

#include <cmath>

#include "ImageGraph/IGContext.h"
#include "ImageGraph/IGFilter.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVGPUImageToZembrix.h"

const char* const kTRVGPUImageColorSwizzlingFragmentShaderString = R"(
varying highp vec2 textureCoordinate;
uniform sampler2D inputImageTexture;
void main() {
    gl_FragColor = texture2D(inputImageTexture, textureCoordinate).bgra;
}
)";

TRVGPUVideoRenderOutPut::TRVGPUVideoRenderOutPut(long mode) : mode_(mode) {}

TRVGPUVideoRenderOutPut::~TRVGPUVideoRenderOutPut() {
    // Set first, so a frame arriving during teardown only releases its input instead of drawing
    // into objects that are about to go.
    isDelloc_ = true;
    destroyDataFBO();
    // The held frame is released on the queue, balancing the lock taken when it was set.
    runSynchronouslyOnVideoProcessingQueue([&] {
        if (firstInputFramebuffer_) firstInputFramebuffer_->unlock();
        firstInputFramebuffer_.reset();
    });
}

void TRVGPUVideoRenderOutPut::setLogOutToConsole(std::function<void(const std::string&)> block) {
    runSynchronouslyOnVideoProcessingQueue([&] { logOutToConsole_ = std::move(block); });
}

void TRVGPUVideoRenderOutPut::log(const std::string& line) {
    if (logOutToConsole_) logOutToConsole_(line);
}

void TRVGPUVideoRenderOutPut::createContext() {
    runSynchronouslyOnVideoProcessingQueue([&] {
        auto& context = IGContext::sharedImageProcessingContext();
        context.useAsCurrentContext();
        // The read-back lands as RGBA bytes: swizzled, they are the buffer's BGRA.
        auto program = context.programForShaders(kIGVertexShaderString, kTRVGPUImageColorSwizzlingFragmentShaderString);
        TRVGPUImageToZembrix::linkProgram(*program, [this](const std::string& line) { log(line); });
        // A program that failed to link is dropped, so colorSwizzlingProgram_ stays null and
        // frames are then only released, never drawn.
        if (program->initialized()) colorSwizzlingProgram_ = program;
        readsBGRA_ = IGContext::deviceSupportsExtension("GL_EXT_read_format_bgra");
    });
}

void TRVGPUVideoRenderOutPut::createDataFBO() {
    // Uses the floored size from setInputSize. The caller must have the shared context current, as
    // setInputSize and renderAtInternalSizeUsingFramebuffer do.
    const auto width = static_cast<GLsizei>(imageSize_.width);
    const auto height = static_cast<GLsizei>(imageSize_.height);
    glActiveTexture(GL_TEXTURE1);
    glGenFramebuffers(1, &movieFramebuffer_);
    glBindFramebuffer(GL_FRAMEBUFFER, movieFramebuffer_);
    glGenRenderbuffers(1, &movieRenderbuffer_);
    glBindRenderbuffer(GL_RENDERBUFFER, movieRenderbuffer_);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, movieRenderbuffer_);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) log("Incomplete filter FBO");

    CVPixelBufferAttributes attributes;
    attributes.pixelFormatType = kCVPixelFormatType_32BGRA;
    attributes.width = static_cast<size_t>(width);
    attributes.height = static_cast<size_t>(height);
    attributes.bytesPerRowAlignment = 0;  // tight rows: the read-back writes them straight in
    attributes.openGLESCompatibility = true;
    attributes.ioSurfaceBacked = true;
    CVPixelBufferPoolAttributes poolAttributes;
    poolAttributes.maximumBufferAge = std::chrono::seconds(0);
    // The old pool is let go before the new one is made for this size, so a failed creation leaves
    // bufferPool_ null and frames are skipped.
    bufferPool_.reset();
    if (CVPixelBufferPoolCreate(&poolAttributes, &attributes, &bufferPool_) != kCVReturnSuccess) {
        log("pixel buffer pool could not be made");
    }
}

void TRVGPUVideoRenderOutPut::destroyDataFBO() {
    runSynchronouslyOnVideoProcessingQueue([&] {
        // Only GL objects need the context: a sink that never drew must not make it here.
        if (movieFramebuffer_ || movieRenderbuffer_) IGContext::sharedImageProcessingContext().useAsCurrentContext();
        if (movieFramebuffer_) {
            glDeleteFramebuffers(1, &movieFramebuffer_);
            // Zeroed so that setFilterFBO rebuilds the framebuffer on demand and a second call
            // deletes nothing.
            movieFramebuffer_ = 0;
        }
        if (movieRenderbuffer_) {
            glDeleteRenderbuffers(1, &movieRenderbuffer_);
            movieRenderbuffer_ = 0;
        }
        bufferPool_.reset();  // buffers still held by receivers outlive it safely
    });
}

void TRVGPUVideoRenderOutPut::setFilterFBO() {
    if (!movieFramebuffer_) createDataFBO();
    glBindFramebuffer(GL_FRAMEBUFFER, movieFramebuffer_);
    glViewport(0, 0, static_cast<GLsizei>(imageSize_.width), static_cast<GLsizei>(imageSize_.height));
}

void TRVGPUVideoRenderOutPut::renderAtInternalSizeUsingFramebuffer(const IGFramebufferPtr& framebuffer) {
    IGContext::sharedImageProcessingContext().useAsCurrentContext();
    setFilterFBO();
    colorSwizzlingProgram_->use();
    glClearColor(1.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glActiveTexture(GL_TEXTURE4);
    glBindTexture(GL_TEXTURE_2D, framebuffer->texture());
    // Nearest sampling is asked for only when texels map one to one, e.g. a 1280x720 input into a
    // 1280x720 sink with no rotation; any turn or size change passes false.
    framebuffer->useNearestSampling(inputRotation_ == kIGNoRotation && framebuffer->size() == imageSize_);
    glUniform1i(colorSwizzlingProgram_->uniformIndex("inputImageTexture"), 4);
    const GLuint position = colorSwizzlingProgram_->attributeIndex("position");
    const GLuint coordinate = colorSwizzlingProgram_->attributeIndex("inputTextureCoordinate");
    glEnableVertexAttribArray(position);
    glEnableVertexAttribArray(coordinate);
    glVertexAttribPointer(position, 2, GL_FLOAT, GL_FALSE, 0, IGFullViewVertices());
    glVertexAttribPointer(coordinate, 2, GL_FLOAT, GL_FALSE, 0, IGTextureCoordinatesForRotation(inputRotation_));
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    // No glFinish: the read-back that follows waits for this draw to complete.
}

bool TRVGPUVideoRenderOutPut::readsInputDirectly(const IGFramebufferPtr& input) const {
    // Every condition must hold. For example, an RGBA unsigned-byte 1280x720 input with no
    // rotation, going into a 1280x720 sink on a device with BGRA reads, is read directly; a
    // rotated or differently sized input is drawn first.
    return readsBGRA_ && inputRotation_ == kIGNoRotation && input->size() == imageSize_ && !input->missingFramebuffer() &&
           input->textureOptions().internalFormat == GL_RGBA && input->textureOptions().type == GL_UNSIGNED_BYTE;
}

void TRVGPUVideoRenderOutPut::setInputFramebuffer(const IGFramebufferPtr& framebuffer, int) {
    if (!framebuffer) return;
    // The new frame is locked before the old one is unlocked, so passing the same framebuffer
    // twice never lets its count reach zero in between. A null framebuffer keeps the one already
    // held.
    framebuffer->lock();
    if (firstInputFramebuffer_) firstInputFramebuffer_->unlock();
    firstInputFramebuffer_ = framebuffer;
}

void TRVGPUVideoRenderOutPut::setInputSize(CGSize size, int) {
    runSynchronouslyOnVideoProcessingQueue([&] {
        const CGSize old = imageSize_;
        // Floored to whole pixels, e.g. 1279.6 x 720.4 becomes 1279 x 720. A zero size is still
        // stored, which makes frames be skipped, but the old framebuffer and pool are kept.
        imageSize_ = CGSize{std::floor(size.width), std::floor(size.height)};
        if (imageSize_.width >= 1 && imageSize_.height >= 1 && !(imageSize_ == old)) {
            destroyDataFBO();
            IGContext::sharedImageProcessingContext().useAsCurrentContext();
            createDataFBO();
        }
    });
}

void TRVGPUVideoRenderOutPut::newFrameReadyAtTime(CMTime frameTime, int) {
    // Taken out so each input is used once; from here on it must be unlocked on every path.
    IGFramebufferPtr input = std::move(firstInputFramebuffer_);
    firstInputFramebuffer_.reset();
    if (!input) return;
    // Compiled with the first frame drawn: a stage on the CPU road never compiles it.
    if (!programTried_ && !isDelloc_) {
        // Marked before the attempt, so a program that fails to compile is not tried again.
        programTried_ = true;
        createContext();
    }
    const bool noSize = !(imageSize_.width >= 1 && imageSize_.height >= 1);
    if (isDelloc_ || !colorSwizzlingProgram_ || !movieFramebuffer_ || !bufferPool_ || noSize) {
        // Nothing to draw into (being destroyed, no program, or a zero size): only let go.
        input->unlock();
        return;
    }
    runSynchronouslyOnVideoProcessingQueue([&] {
        const bool direct = readsInputDirectly(input);
        // The read then comes from the last filter's own framebuffer in GL_BGRA_EXT order, and the
        // swizzling draw is skipped.
        if (direct) {
            IGContext::sharedImageProcessingContext().useAsCurrentContext();
            glBindFramebuffer(GL_FRAMEBUFFER, input->framebuffer());
        } else {
            renderAtInternalSizeUsingFramebuffer(input);
        }
        CVPixelBufferRef buffer;
        CVPixelBufferPoolAuxAttributes aux;
        // At most kMaximumPixelBuffers (4) buffers exist at once. With all four still held by
        // receivers, creation fails and the frame is counted as dropped.
        aux.allocationThreshold = kMaximumPixelBuffers;
        if (CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(bufferPool_, &aux, &buffer) != kCVReturnSuccess) {
            ++dropped_;
            input->unlock();
            return;
        }
        // Tags the buffer with BT.709 primaries and transfer and the BT.601 matrix, each marked to
        // propagate.
        CVBufferSetAttachment(buffer, kCVImageBufferColorPrimariesKey, std::string(kCVImageBufferColorPrimaries_ITU_R_709_2),
                              kCVAttachmentMode_ShouldPropagate);
        CVBufferSetAttachment(buffer, kCVImageBufferYCbCrMatrixKey, std::string(kCVImageBufferYCbCrMatrix_ITU_R_601_4),
                              kCVAttachmentMode_ShouldPropagate);
        CVBufferSetAttachment(buffer, kCVImageBufferTransferFunctionKey,
                              std::string(kCVImageBufferTransferFunction_ITU_R_709_2),
                              kCVAttachmentMode_ShouldPropagate);
        CVPixelBufferLockBaseAddress(buffer, 0);
        // Byte alignment packs the rows back to back, matching the pool's tight rows; the value 4
        // restored below is the GL default.
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        // Swizzled, the drawn picture's RGBA bytes are the buffer's BGRA.
        glReadPixels(0, 0, static_cast<GLsizei>(imageSize_.width), static_cast<GLsizei>(imageSize_.height),
                     direct ? GL_BGRA_EXT : GL_RGBA, GL_UNSIGNED_BYTE, CVPixelBufferGetBaseAddress(buffer));
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        CVPixelBufferUnlockBaseAddress(buffer, 0);
        deliver(buffer, frameTime);
        // The sink's own reference is dropped after delivery, so the buffer returns to the pool
        // once every receiver lets go too.
        buffer.reset();
        input->unlock();
    });
}

void TRVGPUVideoRenderOutPut::deliver(const CVPixelBufferRef& buffer, CMTime frameTime) {
    // When the delegate is gone, the buffer is simply released.
    if (auto receiver = delegate()) receiver->didOutputGPUImageVideoRenderPixelBuffer(buffer, frameTime);
}

std::shared_ptr<UIImage> TRVGPUVideoRenderOutPut::getImageFromOutputFrameBuffer() {
    IGFramebufferPtr framebuffer;
    // Only a frame that was set and not yet taken by newFrameReadyAtTime is available, so after a
    // draw this is null and no image is made.
    runSynchronouslyOnVideoProcessingQueue([&] { framebuffer = firstInputFramebuffer_; });
    if (!framebuffer) return nullptr;
    UIImageOrientation orientation = UIImageOrientationUp;
    // Orientations 2, 3 and 4 map to down, right and left; any other value gives up.
    switch (cameraOrientation) {
        case 2: orientation = UIImageOrientationDown; break;
        case 3: orientation = UIImageOrientationRight; break;
        case 4: orientation = UIImageOrientationLeft; break;
        default: break;
    }
    return UIImage::imageWithCGImage(framebuffer->newCGImageFromFramebufferContents(), 1.0, orientation);
}

void TRVGPUVideoRenderOutPut::captureImageWithComplitionBlock(
    const std::function<void(const std::shared_ptr<UIImage>&)>& block) {
    if (!block) return;
    // The block runs only when an image was made; otherwise it is never called.
    if (auto image = getImageFromOutputFrameBuffer()) block(image);
}
