#pragma once
// Idle framebuffers kept by size and texture options for reuse: a steady stream of frames of one
// size allocates no GL storage. Fetching gives a framebuffer locked once for the caller.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ImageGraph/IGFramebuffer.h"

class IGContext;

class IGFramebufferCache {
public:
    explicit IGFramebufferCache(IGContext& context) : context_(context) {}
    IGFramebufferCache(const IGFramebufferCache&) = delete;
    IGFramebufferCache& operator=(const IGFramebufferCache&) = delete;

    // Null for a size with a zero (or negative) side, or when GL fails.
    IGFramebufferPtr fetchFramebuffer(CGSize size, const IGTextureOptions& options, bool onlyTexture);
    IGFramebufferPtr fetchFramebuffer(CGSize size, bool onlyTexture);
    void returnFramebufferToCache(const IGFramebufferPtr& framebuffer);
    // Deletes every framebuffer not in use.
    void purgeAllUnassignedFramebuffers();

    size_t idleFramebufferCount() const;
    // Framebuffers made by the cache and not yet deleted (in use plus idle).
    size_t liveFramebufferCount() const;

private:
    friend class IGFramebuffer;
    static std::string hashFor(CGSize size, const IGTextureOptions& options, bool onlyTexture);
    void framebufferDestroyed();

    IGContext& context_;
    mutable std::mutex mutex_;
    std::multimap<std::string, IGFramebufferPtr> idle_;
    size_t live_ = 0;
};
