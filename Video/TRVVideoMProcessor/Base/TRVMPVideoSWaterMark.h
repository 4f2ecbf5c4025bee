#pragma once
// The static watermark as the caller gives it: one image, a rectangle in picture pixels (the
// origin is the offset from the corner that the location code names; the size is replaced by
// the texture's pixel size for every code but 0) and the location code.

#include <cstdint>
#include <memory>

#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/UIKit/UIImage.h"

class TRVMPVideoSWaterMark {
public:
    std::shared_ptr<UIImage> image;
    CGRect rect{};
    int64_t location = 0;
};
