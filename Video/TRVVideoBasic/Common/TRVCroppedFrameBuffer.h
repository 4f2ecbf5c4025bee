#pragma once
// A picture seen through a crop rectangle of its buffer and scaled to an output ("adapted")
// size: the geometry pixel buffers and textures share. The crop origin is stored even so that
// 4:2:0 chroma stays aligned with luma.

#include <cstdint>

#include "Video/TRVVideoBasic/Common/TRVVideoFrameBuffer.h"

class TRVCroppedFrameBuffer : public TRVVideoFrameBuffer {
public:
    int64_t cropX() const { return cropX_; }
    int64_t cropY() const { return cropY_; }
    int64_t cropWidth() const { return cropWidth_; }
    int64_t cropHeight() const { return cropHeight_; }
    int64_t bufferWidth() const { return bufferWidth_; }
    int64_t bufferHeight() const { return bufferHeight_; }
    int64_t width() const override { return width_; }
    int64_t height() const override { return height_; }

protected:
    TRVCroppedFrameBuffer(int64_t adaptedWidth, int64_t adaptedHeight, int64_t cropWidth, int64_t cropHeight,
                          int64_t cropX, int64_t cropY, int64_t bufferWidth, int64_t bufferHeight)
        : cropX_(cropX & ~int64_t{1}),
          cropY_(cropY & ~int64_t{1}),
          cropWidth_(cropWidth),
          cropHeight_(cropHeight),
          width_(adaptedWidth),
          height_(adaptedHeight),
          bufferWidth_(bufferWidth),
          bufferHeight_(bufferHeight) {}

private:
    int64_t cropX_ = 0;
    int64_t cropY_ = 0;
    int64_t cropWidth_ = 0;
    int64_t cropHeight_ = 0;
    int64_t width_ = 0;
    int64_t height_ = 0;
    int64_t bufferWidth_ = 0;
    int64_t bufferHeight_ = 0;
};
