#pragma once
// Filters acting as one node: frames handed to the group go to its initial filters, and its
// terminal filter's output is the group's output (targets of the group are the terminal's).

#include <vector>

#include "ImageGraph/IGFilter.h"

class IGFilterGroup : public IGNode {
public:
    IGFilterGroup() = default;
    ~IGFilterGroup() override;

    void addFilter(const IGNodePtr& filter);
    IGNodePtr filterAtIndex(size_t index) const;
    size_t filterCount() const;
    void setInitialFilters(std::vector<IGNodePtr> filters);
    const std::vector<IGNodePtr>& initialFilters() const { return initialFilters_; }
    void setTerminalFilter(const IGNodePtr& filter);
    const IGNodePtr& terminalFilter() const { return terminalFilter_; }
    // The only initial filter a frame at this index reaches, and its input index there (null when
    // there are several or none).
    std::pair<IGInputPtr, int> soleInitialFilter(int textureIndex) const;

    // IGOutput, through the terminal filter
    void addTarget(const IGInputPtr& target) override;
    void addTarget(const IGInputPtr& target, int textureIndex) override;
    void removeTarget(const IGInputPtr& target) override;
    void removeAllTargets() override;

    // IGInput, to the initial filters
    void newFrameReadyAtTime(CMTime frameTime, int textureIndex) override;
    void setInputFramebuffer(const IGFramebufferPtr& framebuffer, int textureIndex) override;
    int nextAvailableTextureIndex() const override { return 0; }
    void setInputSize(CGSize size, int textureIndex) override;
    void setInputRotation(IGRotationMode rotation, int textureIndex) override;
    void endProcessing() override;

    // A group member that the group must not announce frames to.
    void setInputFilterToIgnoreForUpdates(const IGNodePtr& filter) { ignoredForUpdates_ = filter; }

protected:
    // The input index an initial filter receives a frame at (the group's index by default).
    virtual int indexForInitialFilter(size_t, int textureIndex) const { return textureIndex; }

    std::vector<IGNodePtr> filters_;
    std::vector<IGNodePtr> initialFilters_;
    IGNodePtr terminalFilter_;
    std::weak_ptr<IGNode> ignoredForUpdates_;
};
using IGFilterGroupPtr = std::shared_ptr<IGFilterGroup>;
