/*
 * Makes a set of filters act as one node. Input calls fan out to each initial filter, at the index
 * that indexForInitialFilter gives. Target calls go to the terminal filter, and they do nothing
 * while no terminal is set. New-frame announcements skip the ignored member, but framebuffers and
 * sizes still reach it.
 */
#include "ImageGraph/IGFilterGroup.h"

#include "ImageGraph/IGContext.h"

IGFilterGroup::~IGFilterGroup() { initialFilters_.clear(); }

// A null filter is dropped. filters_ only serves index lookup and is not wired into the graph.
void IGFilterGroup::addFilter(const IGNodePtr& filter) {
    if (filter) filters_.push_back(filter);
}

// An out-of-range index gives null.
IGNodePtr IGFilterGroup::filterAtIndex(size_t index) const {
    return index < filters_.size() ? filters_[index] : nullptr;
}

size_t IGFilterGroup::filterCount() const { return filters_.size(); }

void IGFilterGroup::setInitialFilters(std::vector<IGNodePtr> filters) {
    // The list is replaced on the queue, between blocks, not during a frame in progress.
    runSynchronouslyOnVideoProcessingQueue([&] { initialFilters_ = std::move(filters); });
}

void IGFilterGroup::setTerminalFilter(const IGNodePtr& filter) {
    runSynchronouslyOnVideoProcessingQueue([&] { terminalFilter_ = filter; });
}

std::pair<IGInputPtr, int> IGFilterGroup::soleInitialFilter(int textureIndex) const {
    // Null when there is no initial filter or several, or when the one there is the ignored
    // member.
    if (initialFilters_.size() != 1 || initialFilters_[0] == ignoredForUpdates_.lock()) return {nullptr, 0};
    return {initialFilters_[0], indexForInitialFilter(0, textureIndex)};
}

// The terminal filter must be set before targets are added; otherwise they are dropped.
void IGFilterGroup::addTarget(const IGInputPtr& target) {
    if (terminalFilter_) terminalFilter_->addTarget(target);
}

void IGFilterGroup::addTarget(const IGInputPtr& target, int textureIndex) {
    if (terminalFilter_) terminalFilter_->addTarget(target, textureIndex);
}

void IGFilterGroup::removeTarget(const IGInputPtr& target) {
    if (terminalFilter_) terminalFilter_->removeTarget(target);
}

void IGFilterGroup::removeAllTargets() {
    if (terminalFilter_) terminalFilter_->removeAllTargets();
}

void IGFilterGroup::newFrameReadyAtTime(CMTime frameTime, int textureIndex) {
    const auto ignored = ignoredForUpdates_.lock();
    for (size_t i = 0; i < initialFilters_.size(); ++i) {
        if (initialFilters_[i] == ignored) continue;
        initialFilters_[i]->newFrameReadyAtTime(frameTime, indexForInitialFilter(i, textureIndex));
    }
}

void IGFilterGroup::setInputFramebuffer(const IGFramebufferPtr& framebuffer, int textureIndex) {
    for (size_t i = 0; i < initialFilters_.size(); ++i) {
        initialFilters_[i]->setInputFramebuffer(framebuffer, indexForInitialFilter(i, textureIndex));
    }
}

void IGFilterGroup::setInputSize(CGSize size, int textureIndex) {
    for (size_t i = 0; i < initialFilters_.size(); ++i) {
        initialFilters_[i]->setInputSize(size, indexForInitialFilter(i, textureIndex));
    }
}

void IGFilterGroup::setInputRotation(IGRotationMode rotation, int textureIndex) {
    for (size_t i = 0; i < initialFilters_.size(); ++i) {
        initialFilters_[i]->setInputRotation(rotation, indexForInitialFilter(i, textureIndex));
    }
}

// Only the initial filters are told.
void IGFilterGroup::endProcessing() {
    for (const auto& filter : initialFilters_) filter->endProcessing();
}
