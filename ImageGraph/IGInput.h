#pragma once
// What every frame consumer of the graph answers. A source hands a consumer its framebuffer and
// size for an input index, then announces the new frame at that index; consumers render at once
// on the processing queue.

#include <memory>

#include "ImageGraph/IGFramebuffer.h"
#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/CoreMedia/CMTime.h"

// How a consumer turns an input: as it is, or mirrored left to right.
enum IGRotationMode { kIGNoRotation = 0, kIGFlipHorizontal = 1 };

class IGInput {
public:
    virtual ~IGInput() = default;

    virtual void newFrameReadyAtTime(CMTime frameTime, int textureIndex) = 0;
    virtual void setInputFramebuffer(const IGFramebufferPtr& framebuffer, int textureIndex) = 0;
    virtual int nextAvailableTextureIndex() const = 0;
    virtual void setInputSize(CGSize size, int textureIndex) = 0;
    virtual void setInputRotation(IGRotationMode, int) {}
    virtual CGSize maximumOutputSize() const { return CGSize{}; }
    virtual void endProcessing() {}
    virtual bool shouldIgnoreUpdatesToThisTarget() const { return false; }
    virtual bool enabled() const { return true; }
    virtual bool wantsMonochromeInput() const { return false; }
    virtual void setCurrentlyReceivingMonochromeInput(bool) {}
    // A source linked this consumer at the index, or dropped that link.
    virtual void inputLinked(int) {}
    virtual void inputUnlinked(int) {}
};
using IGInputPtr = std::shared_ptr<IGInput>;
