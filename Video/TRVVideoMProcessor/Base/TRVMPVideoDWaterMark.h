#pragma once
// The animated watermark: images shown one after another, each for `count` draws, from the first
// again after the last when looped; rectangle and location code as for the static mark.

#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/UIKit/UIImage.h"

class TRVMPVideoDWaterMark {
public:
    std::vector<std::shared_ptr<UIImage>> imageArray;
    uint32_t count = 0;
    bool looped = false;
    CGRect rect{};
    int64_t location = 0;
};
