#pragma once
// One static watermark: its image, rectangle (points of the overlay) and placement code.

#include <memory>

#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/UIKit/UIImage.h"

struct TRVVideoSWaterMark {
    std::shared_ptr<UIImage> image;
    CGRect rect{};
    long location = 0;
};
