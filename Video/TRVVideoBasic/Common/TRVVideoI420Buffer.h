#pragma once
// Owner of one I420 picture's bytes: Y, then U, then V in one block.
//
// Strides are width for Y and ceil(width/2) for U and V; the chroma planes hold ceil(height/2)
// rows, so odd sizes stay in bounds of every libyuv call (for even sizes this is the tight
// width x height x 3 / 2 layout).

#include <cstdint>
#include <memory>

class TRVVideoI420Buffer {
public:
    // A block for the size; the bytes are not cleared. Negative sizes count as 0.
    TRVVideoI420Buffer(int64_t width, int64_t height);
    // As above, then copies tight planes from the given pointers (any may be null: skipped).
    TRVVideoI420Buffer(int64_t width, int64_t height, const uint8_t* dataY, const uint8_t* dataU,
                       const uint8_t* dataV);
    // As the first form, then takes the given strides; each is clamped to the tight one so that
    // rows stay inside the block.
    TRVVideoI420Buffer(int64_t width, int64_t height, int64_t strideY, int64_t strideU, int64_t strideV);
    TRVVideoI420Buffer(const TRVVideoI420Buffer&) = delete;
    TRVVideoI420Buffer& operator=(const TRVVideoI420Buffer&) = delete;
    ~TRVVideoI420Buffer() = default;

    int64_t width() const { return width_; }
    int64_t height() const { return height_; }
    int64_t chromaWidth() const { return (width_ + 1) / 2; }
    int64_t chromaHeight() const { return (height_ + 1) / 2; }
    // Bytes of the block: width x height + 2 x chromaWidth x chromaHeight.
    int64_t i420DataLength() const { return length_; }
    int64_t strideY() const { return strideY_; }
    int64_t strideU() const { return strideU_; }
    int64_t strideV() const { return strideV_; }

    uint8_t* data() const { return data_; }
    uint8_t* dataY() const { return dataY_; }
    uint8_t* dataU() const { return dataU_; }
    uint8_t* dataV() const { return dataV_; }
    // Re-point a plane (the block stays owned here).
    void setData(uint8_t* data) { data_ = data; }
    void setDataY(uint8_t* data) { dataY_ = data; }
    void setDataU(uint8_t* data) { dataU_ = data; }
    void setDataV(uint8_t* data) { dataV_ = data; }

    // Frees the block; sizes, length and pointers become 0.
    void freeData();

private:
    int64_t width_ = 0;
    int64_t height_ = 0;
    int64_t length_ = 0;
    int64_t strideY_ = 0;
    int64_t strideU_ = 0;
    int64_t strideV_ = 0;
    std::unique_ptr<uint8_t[]> storage_;
    uint8_t* data_ = nullptr;
    uint8_t* dataY_ = nullptr;
    uint8_t* dataU_ = nullptr;
    uint8_t* dataV_ = nullptr;
};
