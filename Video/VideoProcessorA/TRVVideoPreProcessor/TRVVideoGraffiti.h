#pragma once
// The graffiti: its image, rectangle and placement code. The image is replaced on the caller's
// thread and read by the per-frame step on the main queue, hence its lock.

#include <memory>
#include <mutex>

#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/UIKit/UIImage.h"

class TRVVideoGraffiti {
public:
    TRVVideoGraffiti(std::shared_ptr<UIImage> image, CGRect rect, long location)
        : rect(rect), location(location), image_(std::move(image)) {}

    std::shared_ptr<UIImage> image() const {
        std::lock_guard lock(mutex_);
        return image_;
    }
    void setImage(std::shared_ptr<UIImage> image) {
        std::lock_guard lock(mutex_);
        image_ = std::move(image);
    }

    const CGRect rect;
    const long location;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<UIImage> image_;
};
