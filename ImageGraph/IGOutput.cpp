/*
 * Keeps targets_ under targetsMutex_ and does all linking work on the processing queue. The pair
 * list is changed under the lock, and the target's hooks run after the lock is released. A newly
 * linked target is handed the current output framebuffer at once. Capture takes the framebuffer
 * kept in capturedFramebuffer_, reads it, then releases its lock.
 */
#include "ImageGraph/IGOutput.h"

#include <algorithm>

#include "ImageGraph/IGContext.h"

IGOutput::~IGOutput() {
    // Framebuffers go back to the cache from the processing queue.
    if (outputFramebuffer_ || capturedFramebuffer_) {
        runSynchronouslyOnVideoProcessingQueue([&] {
            if (outputFramebuffer_) outputFramebuffer_->unlock();
            if (capturedFramebuffer_) capturedFramebuffer_->unlock();
            outputFramebuffer_.reset();
            capturedFramebuffer_.reset();
        });
    }
}

void IGOutput::addTarget(const IGInputPtr& target) {
    if (!target) return;
    addTarget(target, target->nextAvailableTextureIndex());
}

void IGOutput::addTarget(const IGInputPtr& target, int textureIndex) {
    if (!target) return;
    runSynchronouslyOnVideoProcessingQueue([&] {
        {
            std::lock_guard lock(targetsMutex_);
            const bool present = std::any_of(targets_.begin(), targets_.end(),
                                             [&](const auto& entry) { return entry.first == target; });
            // A target already linked keeps its first index, and a second add does nothing.
            if (present) return;
            targets_.emplace_back(target, textureIndex);
        }
        // The hooks below run with the mutex released; a hook that calls targets() would otherwise
        // block on it.
        if (target->shouldIgnoreUpdatesToThisTarget()) targetToIgnoreForUpdates_ = target;
        target->inputLinked(textureIndex);
        // A target linked after a frame was produced receives that framebuffer immediately.
        setInputFramebufferForTarget(target, textureIndex);
        targetLinked(target, textureIndex);
    });
}

void IGOutput::removeTarget(const IGInputPtr& target) {
    if (!target) return;
    runSynchronouslyOnVideoProcessingQueue([&] {
        int index = -1;
        {
            std::lock_guard lock(targetsMutex_);
            auto it = std::find_if(targets_.begin(), targets_.end(),
                                   [&](const auto& entry) { return entry.first == target; });
            if (it == targets_.end()) return;
            index = it->second;
            targets_.erase(it);
        }
        target->inputUnlinked(index);
        target->setInputSize(CGSize{}, index);
        target->endProcessing();
    });
}

void IGOutput::removeAllTargets() {
    runSynchronouslyOnVideoProcessingQueue([&] {
        std::vector<std::pair<IGInputPtr, int>> removed;
        {
            std::lock_guard lock(targetsMutex_);
            // Swapping empties the list under the lock, so the unlink calls run without holding
            // it.
            removed.swap(targets_);
        }
        for (const auto& [target, index] : removed) {
            target->inputUnlinked(index);
            target->setInputSize(CGSize{}, index);
        }
        targetToIgnoreForUpdates_.reset();
    });
}

std::vector<std::pair<IGInputPtr, int>> IGOutput::targets() const {
    std::lock_guard lock(targetsMutex_);
    return targets_;
}

std::pair<IGInputPtr, int> IGOutput::soleReader() const {
    const auto targets = this->targets();
    // Works on a copy of the list. lock() gives null once the ignored target is gone, so it then
    // matches no target.
    if (targets.size() != 1 || !targets[0].first->enabled() || targets[0].first == targetToIgnoreForUpdates_.lock())
        return {nullptr, 0};
    return targets[0];
}

void IGOutput::removeOutputFramebuffer() { outputFramebuffer_.reset(); }

void IGOutput::setInputFramebufferForTarget(const IGInputPtr& target, int textureIndex) {
    if (outputFramebuffer_) target->setInputFramebuffer(outputFramebuffer_, textureIndex);
}

void IGOutput::forceProcessingAtSize(CGSize size) {
    runSynchronouslyOnVideoProcessingQueue([&] {
        // A zero or negative side on either axis turns the override off, so a size of 0 by 720
        // clears it.
        if (size.width <= 0 || size.height <= 0) {
            overrideInputSize_ = false;
            forcedMaximumSize_ = CGSize{};
        } else {
            overrideInputSize_ = true;
            forcedMaximumSize_ = size;
        }
    });
}

CGImageRef IGOutput::newCGImageFromCurrentlyProcessedOutput() {
    IGFramebufferPtr framebuffer;
    runSynchronouslyOnVideoProcessingQueue([&] {
        // Taken on the queue, so a frame processed meanwhile cannot replace it during the read.
        // Clearing the flag lets the following frames be recycled again.
        framebuffer = std::move(capturedFramebuffer_);
        capturedFramebuffer_.reset();
        usingNextFrameForImageCapture_ = false;
    });
    if (!framebuffer) return nullptr;
    CGImageRef image = framebuffer->newCGImageFromFramebufferContents();
    // Releases the capture's lock; if that was the last lock, the framebuffer goes back to its
    // cache.
    runSynchronouslyOnVideoProcessingQueue([&] { framebuffer->unlock(); });
    return image;
}
