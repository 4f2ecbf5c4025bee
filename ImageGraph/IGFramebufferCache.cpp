/*
 * Keeps idle framebuffers in a multimap keyed by floored size, texture options and texture-only
 * flag, so a fetch reuses any idle one with the same key before making a new one. A fetched
 * framebuffer is locked once. Its last unlock calls returnFramebufferToCache, and its destructor
 * calls framebufferDestroyed to keep live_ in step. One mutex guards both idle_ and live_.
 */
#include "ImageGraph/IGFramebufferCache.h"

#include <cmath>

#include "ImageGraph/IGContext.h"

std::string IGFramebufferCache::hashFor(CGSize size, const IGTextureOptions& o, bool onlyTexture) {
    // The suffix keeps texture-only and full framebuffers of the same size and options under
    // different keys.
    return std::to_string(static_cast<long>(size.width)) + "x" + std::to_string(static_cast<long>(size.height)) +
           "-" + std::to_string(o.minFilter) + ":" + std::to_string(o.magFilter) + ":" + std::to_string(o.wrapS) +
           ":" + std::to_string(o.wrapT) + ":" + std::to_string(o.internalFormat) + ":" +
           std::to_string(o.format) + ":" + std::to_string(o.type) + (onlyTexture ? "-NOFB" : "");
}

IGFramebufferPtr IGFramebufferCache::fetchFramebuffer(CGSize size, bool onlyTexture) {
    return fetchFramebuffer(size, IGTextureOptions{}, onlyTexture);
}

IGFramebufferPtr IGFramebufferCache::fetchFramebuffer(CGSize size, const IGTextureOptions& options, bool onlyTexture) {
    size.width = std::floor(size.width);
    size.height = std::floor(size.height);
    // The negated comparisons also reject NaN sides. A side of 0.6 floors to 0 and is refused,
    // while 640.7 floors to 640 and shares that key.
    if (!(size.width >= 1) || !(size.height >= 1) || size.width > 16384 || size.height > 16384) return nullptr;
    const std::string key = hashFor(size, options, onlyTexture);
    IGFramebufferPtr framebuffer;
    {
        std::lock_guard lock(mutex_);
        auto it = idle_.find(key);
        if (it != idle_.end()) {
            framebuffer = it->second;
            idle_.erase(it);
        }
    }
    if (!framebuffer) {
        // Made outside the mutex. A failed one is dropped before cache_ is set, so its destructor
        // leaves live_ alone.
        framebuffer = std::make_shared<IGFramebuffer>(size, options, onlyTexture);
        if (!framebuffer->valid()) return nullptr;
        framebuffer->cache_ = this;
        std::lock_guard lock(mutex_);
        ++live_;
    }
    // A reused framebuffer may still carry a count, so it is reset and then locked once for the
    // caller.
    framebuffer->clearAllLocks();
    framebuffer->lock();
    return framebuffer;
}

void IGFramebufferCache::returnFramebufferToCache(const IGFramebufferPtr& framebuffer) {
    if (!framebuffer) return;
    framebuffer->clearAllLocks();
    std::lock_guard lock(mutex_);
    idle_.emplace(hashFor(framebuffer->size(), framebuffer->textureOptions(), framebuffer->missingFramebuffer()),
                  framebuffer);
}

void IGFramebufferCache::purgeAllUnassignedFramebuffers() {
    std::multimap<std::string, IGFramebufferPtr> doomed;
    {
        std::lock_guard lock(mutex_);
        // Clearing under the lock would deadlock, because each destructor calls
        // framebufferDestroyed, which takes this mutex. Framebuffers still held elsewhere only
        // lose the cache's reference.
        doomed.swap(idle_);
    }
    runSynchronouslyOnContextQueue(context_, [&] { doomed.clear(); });
}

size_t IGFramebufferCache::idleFramebufferCount() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

size_t IGFramebufferCache::liveFramebufferCount() const {
    std::lock_guard lock(mutex_);
    return live_;
}

void IGFramebufferCache::framebufferDestroyed() {
    std::lock_guard lock(mutex_);
    if (live_ > 0) --live_;
}
