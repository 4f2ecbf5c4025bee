/*
 * Keeps the UIImage under imageMutex_ and hands its CGImage to the layer as contents, which is
 * what gets drawn; the image constructor first sizes the frame from the image, zero for null.
 */
#include "Platform/UIKit/UIImageView.h"

UIImageView::UIImageView(const CGRect& frame) : UIView(frame) {}

UIImageView::UIImageView(const std::shared_ptr<UIImage>& image)
    : UIView(CGRect{CGPointZero, image ? image->size() : CGSizeZero}) {
    setImage(image);
}

std::shared_ptr<UIImage> UIImageView::image() const {
    std::lock_guard lock(imageMutex_);
    return image_;
}

void UIImageView::setImage(const std::shared_ptr<UIImage>& image) {
    std::lock_guard lock(imageMutex_);
    image_ = image;
    layer()->setContents(image ? image->CGImage() : nullptr);
}
