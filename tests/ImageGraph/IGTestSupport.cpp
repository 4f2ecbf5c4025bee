/*
 * Builds the pictures that the image-graph tests feed in, and the two ends of a test graph.
 * FrameSource uploads a Picture into a framebuffer from the shared cache on the video processing
 * queue, then drives its targets. Capture keeps the last framebuffer it is handed, reads it back
 * to RGBA when the frame is announced and counts frames. A mutex lets the test thread read
 * Capture's results while the queue writes them. maxDifference compares two pictures channel by
 * channel.
 */
#include "tests/ImageGraph/IGTestSupport.h"

#include <algorithm>
#include <cstdlib>

#include "ImageGraph/IGContext.h"
#include "ImageGraph/IGFramebufferCache.h"

namespace igtest {

Picture solid(int width, int height, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    Picture p{width, height, {}};
    // Reserves four bytes per pixel up front, so the per-pixel inserts do not reallocate.
    p.rgba.reserve(static_cast<size_t>(width) * height * 4);
    for (int i = 0; i < width * height; ++i) p.rgba.insert(p.rgba.end(), {r, g, b, a});
    return p;
}

Picture gradient(int width, int height) {
    Picture p{width, height, {}};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Red spans 0 to 255 across x and green across y: for width 64, x = 63 gives 255.
            // max(1, …) keeps a width or height of 1 from dividing by zero.
            p.rgba.push_back(static_cast<uint8_t>(x * 255 / std::max(1, width - 1)));
            p.rgba.push_back(static_cast<uint8_t>(y * 255 / std::max(1, height - 1)));
            // Blue (x*7 + y*13) mod 256 varies in both directions, so a swap or flip of axes
            // changes the picture.
            p.rgba.push_back(static_cast<uint8_t>((x * 7 + y * 13) % 256));
            p.rgba.push_back(255);
        }
    }
    return p;
}

void FrameSource::send(const Picture& picture, CMTime time) {
    runSynchronouslyOnVideoProcessingQueue([&] {
        auto& context = IGContext::sharedImageProcessingContext();
        context.useAsCurrentContext();
        const CGSize size{static_cast<CGFloat>(picture.width), static_cast<CGFloat>(picture.height)};
        // A zero-sized picture yields no framebuffer, and then nothing reaches the targets.
        outputFramebuffer_ = context.framebufferCache().fetchFramebuffer(size, true);
        if (!outputFramebuffer_) return;
        glActiveTexture(GL_TEXTURE1);
        glBindTexture(GL_TEXTURE_2D, outputFramebuffer_->texture());
        // Picture rows are tightly packed, so the unpack alignment is 1 for the upload and is put
        // back to 4 afterwards.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, picture.width, picture.height, GL_RGBA, GL_UNSIGNED_BYTE,
                        picture.rgba.data());
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        // The target list is taken once, so that both loops below use the same list.
        const auto targets = this->targets();
        for (const auto& [target, index] : targets) {
            // Every target gets its size and framebuffer before any target is told that the frame
            // is ready.
            target->setInputSize(size, index);
            target->setInputFramebuffer(outputFramebuffer_, index);
        }
        // The source drops its own lock once the targets hold the framebuffer; a target that keeps
        // it must lock it itself, as Capture does.
        outputFramebuffer_->unlock();
        outputFramebuffer_.reset();
        for (const auto& [target, index] : targets) target->newFrameReadyAtTime(time, index);
    });
}

// Locks the new framebuffer before releasing the one held from an earlier frame, so it stays valid
// until newFrameReadyAtTime reads it; null is ignored.
void Capture::setInputFramebuffer(const IGFramebufferPtr& framebuffer, int) {
    if (!framebuffer) return;
    framebuffer->lock();
    std::lock_guard lock(mutex_);
    if (framebuffer_) framebuffer_->unlock();
    framebuffer_ = framebuffer;
}

void Capture::newFrameReadyAtTime(CMTime frameTime, int) {
    IGFramebufferPtr framebuffer;
    {
        std::lock_guard lock(mutex_);
        // Taken out under the mutex and read back outside it, so the GL readback does not hold the
        // lock that frames() and last() use.
        framebuffer = std::move(framebuffer_);
        framebuffer_.reset();
    }
    if (!framebuffer) return;
    Picture picture{static_cast<int>(framebuffer->size().width), static_cast<int>(framebuffer->size().height),
                    framebuffer->readRGBA()};
    // Balances the lock taken in setInputFramebuffer.
    framebuffer->unlock();
    std::lock_guard lock(mutex_);
    ++frames_;
    last_ = std::move(picture);
    lastTime_ = frameTime;
}

int Capture::frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

Picture Capture::last() const {
    std::lock_guard lock(mutex_);
    return last_;
}

CMTime Capture::lastTime() const {
    std::lock_guard lock(mutex_);
    return lastTime_;
}

int maxDifference(const Picture& a, const Picture& b, bool withAlpha) {
    // Returns 255, the largest possible channel difference, when the sizes differ, so any
    // tolerance check fails.
    if (a.width != b.width || a.height != b.height || a.rgba.size() != b.rgba.size()) return 255;
    int worst = 0;
    for (size_t i = 0; i < a.rgba.size(); ++i) {
        // Channel index 3 of each pixel is alpha, and it is skipped unless withAlpha is set.
        if (!withAlpha && i % 4 == 3) continue;
        worst = std::max(worst, std::abs(int(a.rgba[i]) - int(b.rgba[i])));
    }
    return worst;
}

}  // namespace igtest
