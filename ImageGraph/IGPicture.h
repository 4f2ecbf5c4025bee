#pragma once
// A still picture as a frame source: the image is uploaded once at construction, and each
// processImage hands it to the targets at an indefinite time, so that multi-input filters keep
// it attached. Its framebuffer is never recycled.

#include "ImageGraph/IGOutput.h"
#include "Platform/UIKit/UIImage.h"

class IGPicture : public IGOutput {
public:
    explicit IGPicture(const CGImageRef& image);
    explicit IGPicture(const std::shared_ptr<UIImage>& image);

    // Hands the picture to every target (synchronously on the processing queue).
    void processImage();
    CGSize outputImageSize() const { return size_; }

private:
    CGSize size_{};
};
using IGPicturePtr = std::shared_ptr<IGPicture>;
