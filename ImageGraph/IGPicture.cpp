/*
 * Uploads a still image once into a texture-only framebuffer with reference counting disabled.
 * Each processImage gives every target its size and that framebuffer, then announces the frame to
 * all of them.
 */
#include "ImageGraph/IGPicture.h"

#include "ImageGraph/IGContext.h"

IGPicture::IGPicture(const std::shared_ptr<UIImage>& image) : IGPicture(image ? image->CGImage() : nullptr) {}

IGPicture::IGPicture(const CGImageRef& image) {
    if (!image) return;
    size_ = CGSize{static_cast<CGFloat>(image->width()), static_cast<CGFloat>(image->height())};
    // The pixels are converted on the calling thread before the queue hop, so the queue only does
    // the upload.
    const std::vector<uint8_t> pixels = image->premultipliedRGBA(false);
    runSynchronouslyOnVideoProcessingQueue([&] {
        IGContext::sharedImageProcessingContext().useAsCurrentContext();
        outputFramebuffer_ = std::make_shared<IGFramebuffer>(size_, IGTextureOptions{}, true);
        // On failure no framebuffer is kept, and processImage then does nothing.
        if (!outputFramebuffer_->valid()) {
            outputFramebuffer_.reset();
            return;
        }
        // Targets lock and unlock it like any input, but with counting off those calls change
        // nothing and it is never sent to a cache.
        outputFramebuffer_->disableReferenceCounting();
        glActiveTexture(GL_TEXTURE1);
        glBindTexture(GL_TEXTURE_2D, outputFramebuffer_->texture());
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(size_.width), static_cast<GLsizei>(size_.height),
                        GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glBindTexture(GL_TEXTURE_2D, 0);
    });
}

void IGPicture::processImage() {
    runSynchronouslyOnVideoProcessingQueue([&] {
        if (!outputFramebuffer_) return;
        const auto targets = this->targets();
        // Every input is set before any announcement, so no target renders before all targets have
        // this picture.
        for (const auto& [target, index] : targets) {
            target->setInputSize(size_, index);
            target->setInputFramebuffer(outputFramebuffer_, index);
        }
        for (const auto& [target, index] : targets) target->newFrameReadyAtTime(kCMTimeIndefinite, index);
    });
}
