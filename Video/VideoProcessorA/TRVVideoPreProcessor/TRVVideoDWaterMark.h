#pragma once
// The animated watermark: its images, the frames each image stays, whether the sequence loops,
// its rectangle and placement code.

#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/UIKit/UIImage.h"

struct TRVVideoDWaterMark {
    std::vector<std::shared_ptr<UIImage>> imageArray;
    uint32_t count = 0;
    bool looped = false;
    CGRect rect{};
    long location = 0;
};
