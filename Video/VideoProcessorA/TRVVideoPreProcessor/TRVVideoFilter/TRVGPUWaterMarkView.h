#pragma once
// An overlay view of the watermark-capable processor: the static watermarks' image views in
// insertion order, one animated watermark image view and one graffiti image view. Its layer is
// drawn into a texture for every frame.

#include <memory>
#include <mutex>
#include <vector>

#include "Platform/UIKit/UIImageView.h"

class TRVGPUWaterMarkView : public UIView {
public:
    explicit TRVGPUWaterMarkView(const CGRect& frame);

    // Null is ignored; a view not yet listed is appended and added as a subview.
    void addSWaterMarkImageView(const UIImageViewPtr& view);
    // For 0 <= index < count: the view shows nothing and leaves the overlay and the list.
    void removeSWaterMarkImageViewWithIndex(long index);
    // Every listed view shows nothing and leaves the overlay; the list is emptied.
    void cleanSWaterMarkImageView();
    std::vector<UIImageViewPtr> sWaterMarkImageViews() const;

    bool hiddenSWaterMarkImage() const;
    // Hides or shows every listed view, and keeps the flag.
    void setHiddenSWaterMarkImage(bool hidden);

    UIImageViewPtr dWaterMarkImageView() const;
    UIImageViewPtr graffitiImageView() const;
    // Stores the view. Setting the stored view again takes it out of the overlay; a new view is
    // added, and the one it replaces leaves the overlay (there is one of each at a time).
    void setDWaterMarkImageView(const UIImageViewPtr& view);
    void setGraffitiImageView(const UIImageViewPtr& view);

private:
    void replaceImageView(UIImageViewPtr& slot, const UIImageViewPtr& view);

    mutable std::mutex mutex_;
    std::vector<UIImageViewPtr> sWaterMarkImageViews_;
    bool hiddenSWaterMarkImage_ = false;
    UIImageViewPtr dWaterMarkImageView_;
    UIImageViewPtr graffitiImageView_;
};
using TRVGPUWaterMarkViewPtr = std::shared_ptr<TRVGPUWaterMarkView>;
