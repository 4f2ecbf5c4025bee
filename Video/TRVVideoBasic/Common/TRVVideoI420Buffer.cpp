/*
 * Allocates and owns one contiguous I420 block, Y then U then V. The other two constructors first
 * allocate the same tight block, then either copy tight planes in or narrow the strides.
 */
#include "Video/TRVVideoBasic/Common/TRVVideoI420Buffer.h"

#include <algorithm>
#include <cstring>

// Example: 5 x 3 gives chroma 3 x 2, so length is 15 + 12 = 27, with U at offset 15 and V at
// offset 21.
TRVVideoI420Buffer::TRVVideoI420Buffer(int64_t width, int64_t height)
    : width_(std::max<int64_t>(width, 0)), height_(std::max<int64_t>(height, 0)) {
    const int64_t chroma = chromaWidth() * chromaHeight();
    length_ = width_ * height_ + 2 * chroma;
    strideY_ = width_;
    strideU_ = chromaWidth();
    strideV_ = chromaWidth();
    // A zero length (either side 0) allocates nothing, so data_ and every plane pointer stay null;
    // a new block's bytes are left uninitialised.
    if (length_ > 0) storage_ = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(length_));
    data_ = storage_.get();
    dataY_ = data_;
    dataU_ = data_ ? data_ + width_ * height_ : nullptr;
    dataV_ = dataU_ ? dataU_ + chroma : nullptr;
}

TRVVideoI420Buffer::TRVVideoI420Buffer(int64_t width, int64_t height, const uint8_t* dataY, const uint8_t* dataU,
                                       const uint8_t* dataV)
    : TRVVideoI420Buffer(width, height) {
    if (!data_) return;
    const auto chroma = static_cast<size_t>(chromaWidth() * chromaHeight());
    if (dataY) std::memcpy(dataY_, dataY, static_cast<size_t>(width_ * height_));
    if (dataU) std::memcpy(dataU_, dataU, chroma);
    if (dataV) std::memcpy(dataV_, dataV, chroma);
}

// Each stride is clamped into 0..tight: a Y stride of 1920 on a 1280-wide picture becomes 1280,
// and a negative one becomes 0.
TRVVideoI420Buffer::TRVVideoI420Buffer(int64_t width, int64_t height, int64_t strideY, int64_t strideU,
                                       int64_t strideV)
    : TRVVideoI420Buffer(width, height) {
    // The block keeps its tight size: wider strides would run rows past the planes.
    strideY_ = std::clamp<int64_t>(strideY, 0, width_);
    strideU_ = std::clamp<int64_t>(strideU, 0, chromaWidth());
    strideV_ = std::clamp<int64_t>(strideV, 0, chromaWidth());
}

// Strides keep their values; only the block, sizes, length and pointers are reset.
void TRVVideoI420Buffer::freeData() {
    storage_.reset();
    width_ = height_ = length_ = 0;
    data_ = dataY_ = dataU_ = dataV_ = nullptr;
}
