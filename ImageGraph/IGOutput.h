#pragma once
// A frame source: keeps its targets in link order, each with the input index it was linked at,
// and the framebuffer of its current frame. Links and unlinks run on the processing queue.

#include <mutex>
#include <utility>
#include <vector>

#include "ImageGraph/IGInput.h"

class IGOutput {
public:
    virtual ~IGOutput();

    // Links at the target's next free input index.
    virtual void addTarget(const IGInputPtr& target);
    virtual void addTarget(const IGInputPtr& target, int textureIndex);
    virtual void removeTarget(const IGInputPtr& target);
    virtual void removeAllTargets();
    std::vector<std::pair<IGInputPtr, int>> targets() const;
    // The only consumer of this source's frames and its input index: null when there are none or
    // several, or the one target is disabled or takes the framebuffer without announcements.
    std::pair<IGInputPtr, int> soleReader() const;

    IGFramebufferPtr framebufferForOutput() const { return outputFramebuffer_; }
    // Drops the source's hold on its output framebuffer.
    void removeOutputFramebuffer();

    // Frame renders use this size in place of the input's when it is set.
    void forceProcessingAtSize(CGSize size);
    void setOutputTextureOptions(const IGTextureOptions& options) { outputTextureOptions_ = options; }
    const IGTextureOptions& outputTextureOptions() const { return outputTextureOptions_; }

    // The framebuffer of the next processed frame is kept for a capture instead of being recycled.
    void useNextFrameForImageCapture() { usingNextFrameForImageCapture_ = true; }
    // The picture of the last frame processed after useNextFrameForImageCapture (else null).
    CGImageRef newCGImageFromCurrentlyProcessedOutput();

protected:
    // Hands the output framebuffer to a target at its index.
    void setInputFramebufferForTarget(const IGInputPtr& target, int textureIndex);
    // Hook for sources that must react to a link (the camera node sets the input rotation).
    virtual void targetLinked(const IGInputPtr&, int) {}

    IGFramebufferPtr outputFramebuffer_;
    IGTextureOptions outputTextureOptions_;
    CGSize forcedMaximumSize_{};
    bool overrideInputSize_ = false;
    bool usingNextFrameForImageCapture_ = false;
    IGFramebufferPtr capturedFramebuffer_;
    std::weak_ptr<IGInput> targetToIgnoreForUpdates_;
    mutable std::mutex targetsMutex_;
    std::vector<std::pair<IGInputPtr, int>> targets_;
};

// Both ends: filters and filter groups.
class IGNode : public IGOutput, public IGInput {};
using IGNodePtr = std::shared_ptr<IGNode>;
