/*
 * Renders a Core Animation layer into a BGRA texture and hands it to this output's targets. The
 * view or layer is kept under a mutex, and every setter ends in update(), which renders at an
 * indefinite time. updateUsingCurrentTime instead advances its own clock by the wall-clock time
 * between calls. Rendering, upload and delivery run synchronously on the video processing queue,
 * where the pixel scratch buffer lives.
 */
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUImageUIElement.h"

#include <chrono>
#include <cmath>

#include "ImageGraph/IGContext.h"
#include "ImageGraph/IGFramebufferCache.h"
#include "Platform/CoreGraphics/CGContext.h"

TRVGPUImageUIElement::TRVGPUImageUIElement(const UIViewPtr& view) { setWaterMarkView(view); }

// Keeps only the layer, so view_ stays null and view() returns null for an element built this way.
TRVGPUImageUIElement::TRVGPUImageUIElement(const CALayerPtr& layer) {
    {
        std::lock_guard lock(mutex_);
        layer_ = layer;
    }
    update();
}

void TRVGPUImageUIElement::setWaterMarkView(const UIViewPtr& view) {
    {
        std::lock_guard lock(mutex_);
        view_ = view;
        // A null view clears the layer too, so the next update delivers the one clear pixel.
        layer_ = view ? view->layer() : nullptr;
    }
    update();
}

UIViewPtr TRVGPUImageUIElement::view() const {
    std::lock_guard lock(mutex_);
    return view_;
}

CALayerPtr TRVGPUImageUIElement::layer() const {
    std::lock_guard lock(mutex_);
    return layer_;
}

CGSize TRVGPUImageUIElement::layerSizeInPixels() const {
    const auto layer = this->layer();
    if (!layer) return CGSizeZero;
    // Example: bounds of 100 x 50 points at contentsScale 2 give 200 x 100 pixels.
    const CGSize points = layer->bounds().size;
    const CGFloat scale = layer->contentsScale();
    return CGSizeMake(points.width * scale, points.height * scale);
}

void TRVGPUImageUIElement::update() { updateWithTimestamp(kCMTimeIndefinite); }

void TRVGPUImageUIElement::updateUsingCurrentTime() {
    using Seconds = std::chrono::duration<double>;
    const double now = Seconds(std::chrono::steady_clock::now().time_since_epoch()).count();
    CMTime time;
    {
        std::lock_guard lock(mutex_);
        // The first call, or any call while time_ is still invalid, starts the clock at zero. Each
        // later call adds the seconds since the previous one, so a second call 0.5 s later moves
        // the time from 0/600 to 300/600.
        if (CMTIME_IS_VALID(time_)) {
            time_ = CMTimeAdd(time_, CMTimeMakeWithSeconds(now - actualTimeOfLastUpdate_, 600));
        } else {
            time_ = CMTimeMake(0, 600);
        }
        actualTimeOfLastUpdate_ = now;
        time = time_;
    }
    updateWithTimestamp(time);
}

void TRVGPUImageUIElement::updateWithTimestamp(CMTime frameTime) {
    // The layer and its size are read before entering the queue, so a setter that runs during this
    // update affects only the next one.
    const auto layer = this->layer();
    const CGSize pixels = layerSizeInPixels();
    runSynchronouslyOnVideoProcessingQueue([&] {
        auto& context = IGContext::sharedImageProcessingContext();
        context.useAsCurrentContext();
        // A layer of no size (or none) gives one clear pixel, so that a blend over it still
        // passes its frames.
        const bool empty = !layer || !(pixels.width >= 1 && pixels.height >= 1);
        // Fractional pixel sizes are truncated: 200.7 x 100 becomes 200 x 100, a buffer of 80,000
        // bytes.
        const int width = empty ? 1 : static_cast<int>(pixels.width);
        const int height = empty ? 1 : static_cast<int>(pixels.height);
        // Zero-filling first leaves any area the layer does not draw transparent instead of
        // holding the previous picture.
        pixels_.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
        if (!empty) {
            // Premultiplied-first alpha with 32-bit little-endian order lays each pixel out as B,
            // G, R, A bytes, the order the GL_BGRA_EXT upload below expects.
            auto bitmap = CGBitmapContextCreate(pixels_.data(), static_cast<size_t>(width), static_cast<size_t>(height), 8,
                                                static_cast<size_t>(width) * 4,
                                                kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Little);
            if (bitmap) {
                // Layer space runs downward: flipped, the layer's top row lands first in memory,
                // which is the texture's first row.
                const CGFloat scale = layer->contentsScale();
                bitmap->translateCTM(0, height);
                bitmap->scaleCTM(scale, -scale);
                layer->renderInContext(*bitmap);
            }
        }
        const CGSize size{static_cast<CGFloat>(width), static_cast<CGFloat>(height)};
        previousLayerSizeInPixels_ = size;
        IGTextureOptions options;
        options.internalFormat = GL_BGRA_EXT;
        options.format = GL_BGRA_EXT;
        outputFramebuffer_ = context.framebufferCache().fetchFramebuffer(size, options, true);
        if (!outputFramebuffer_) return;
        glActiveTexture(GL_TEXTURE1);
        glBindTexture(GL_TEXTURE_2D, outputFramebuffer_->texture());
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_BGRA_EXT, GL_UNSIGNED_BYTE, pixels_.data());
        const auto targets = this->targets();
        const auto ignored = targetToIgnoreForUpdates_.lock();
        // Every target gets its framebuffer before any target is told of the frame, so none draws
        // while another still lacks its input. The ignored target gets neither the framebuffer nor
        // the new-frame call.
        for (const auto& [target, index] : targets) {
            if (target == ignored) continue;
            target->setInputSize(size, index);
            target->setInputFramebuffer(outputFramebuffer_, index);
        }
        // The element's own hold ends; the targets hold what they read.
        const auto framebuffer = std::move(outputFramebuffer_);
        outputFramebuffer_.reset();
        framebuffer->unlock();
        for (const auto& [target, index] : targets) {
            if (target != ignored) target->newFrameReadyAtTime(frameTime, index);
        }
    });
}
