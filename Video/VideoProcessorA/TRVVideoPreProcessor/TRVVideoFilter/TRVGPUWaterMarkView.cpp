/*
 * Keeps the overlay's image-view lists in step with its subviews. Each mutator changes the members
 * under mutex_ and makes the view calls (adding, removing, hiding) only after the lock is
 * released, using a copy or a swapped-out list, so no view call runs while the lock is held. The
 * static list keeps the order in which views were added, and removal by index relies on the caller
 * keeping its own records in that same order.
 */
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUWaterMarkView.h"

#include <algorithm>

TRVGPUWaterMarkView::TRVGPUWaterMarkView(const CGRect& frame) : UIView(frame) {}

void TRVGPUWaterMarkView::addSWaterMarkImageView(const UIImageViewPtr& view) {
    if (!view) return;
    {
        std::lock_guard lock(mutex_);
        // Views are compared by pointer, so adding the same view twice leaves one entry and one
        // subview.
        if (std::find(sWaterMarkImageViews_.begin(), sWaterMarkImageViews_.end(), view) != sWaterMarkImageViews_.end())
            return;
        sWaterMarkImageViews_.push_back(view);
    }
    addSubview(view);
}

void TRVGPUWaterMarkView::removeSWaterMarkImageViewWithIndex(long index) {
    UIImageViewPtr view;
    {
        std::lock_guard lock(mutex_);
        // An index out of range, including a negative one, changes nothing.
        if (index < 0 || static_cast<size_t>(index) >= sWaterMarkImageViews_.size()) return;
        view = sWaterMarkImageViews_[static_cast<size_t>(index)];
        sWaterMarkImageViews_.erase(sWaterMarkImageViews_.begin() + index);
    }
    view->setImage(nullptr);
    view->removeFromSuperview();
}

void TRVGPUWaterMarkView::cleanSWaterMarkImageView() {
    std::vector<UIImageViewPtr> views;
    {
        std::lock_guard lock(mutex_);
        // Swapping empties the member list in one step, and the views are then cleared from the
        // local copy.
        views.swap(sWaterMarkImageViews_);
    }
    for (const auto& view : views) {
        view->setImage(nullptr);
        view->removeFromSuperview();
    }
}

std::vector<UIImageViewPtr> TRVGPUWaterMarkView::sWaterMarkImageViews() const {
    std::lock_guard lock(mutex_);
    return sWaterMarkImageViews_;
}

bool TRVGPUWaterMarkView::hiddenSWaterMarkImage() const {
    std::lock_guard lock(mutex_);
    return hiddenSWaterMarkImage_;
}

void TRVGPUWaterMarkView::setHiddenSWaterMarkImage(bool hidden) {
    std::vector<UIImageViewPtr> views;
    {
        std::lock_guard lock(mutex_);
        hiddenSWaterMarkImage_ = hidden;
        // This is a copy, so views added after this call are not hidden by it and must be hidden
        // by whoever adds them.
        views = sWaterMarkImageViews_;
    }
    for (const auto& view : views) view->setHidden(hidden);
}

UIImageViewPtr TRVGPUWaterMarkView::dWaterMarkImageView() const {
    std::lock_guard lock(mutex_);
    return dWaterMarkImageView_;
}

UIImageViewPtr TRVGPUWaterMarkView::graffitiImageView() const {
    std::lock_guard lock(mutex_);
    return graffitiImageView_;
}

void TRVGPUWaterMarkView::setDWaterMarkImageView(const UIImageViewPtr& view) { replaceImageView(dWaterMarkImageView_, view); }

void TRVGPUWaterMarkView::setGraffitiImageView(const UIImageViewPtr& view) { replaceImageView(graffitiImageView_, view); }

// The slot is one of this overlay's own members, so it is swapped under the same lock that the
// accessors use to read it.
void TRVGPUWaterMarkView::replaceImageView(UIImageViewPtr& slot, const UIImageViewPtr& view) {
    UIImageViewPtr previous;
    {
        std::lock_guard lock(mutex_);
        previous = slot;
        slot = view;
    }
    // A replaced view would stay in the overlay frozen on its last image, out of reach of the
    // per-frame step and of cleanWaterMark.
    if (previous && previous != view && previous->superview().get() == this) previous->removeFromSuperview();
    if (!view) return;
    if (view->superview().get() == this) {
        view->removeFromSuperview();
    } else {
        addSubview(view);
    }
}
