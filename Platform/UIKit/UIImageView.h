#pragma once
// A view that shows an image stretched over its bounds (through its layer's contents).

#include <memory>
#include <mutex>

#include "Platform/UIKit/UIImage.h"
#include "Platform/UIKit/UIView.h"

class UIImageView : public UIView {
public:
    explicit UIImageView(const CGRect& frame = CGRectZero);
    // A view at (0, 0) of the image's size in points.
    explicit UIImageView(const std::shared_ptr<UIImage>& image);

    std::shared_ptr<UIImage> image() const;
    // Null shows nothing.
    void setImage(const std::shared_ptr<UIImage>& image);

private:
    mutable std::mutex imageMutex_;
    std::shared_ptr<UIImage> image_;
};
using UIImageViewPtr = std::shared_ptr<UIImageView>;
