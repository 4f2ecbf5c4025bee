#pragma once
// One planar I420 picture in a single buffer: Y, then U at width*height, then V a quarter
// further, with strides width, width/2, width/2. Odd sizes round the chroma planes up
// ((width+1)/2 x (height+1)/2, strides (width+1)/2) so that every pixel has its chroma.

#include <cstdint>
#include <memory>
#include <vector>

class TRVI420Frame {
public:
    // Null (with an error log) for negative sizes or a picture too large for a 32-bit length.
    static std::shared_ptr<TRVI420Frame> initWithWidth(int32_t width, int32_t height);

    TRVI420Frame(const TRVI420Frame&) = delete;
    TRVI420Frame& operator=(const TRVI420Frame&) = delete;

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    int32_t i420DataLength() const { return i420DataLength_; }

    uint64_t timetag() const { return timetag_; }
    void setTimetag(uint64_t timetag) { timetag_ = timetag; }

    // Plane 0 (Y), 1 (U) or 2 (V); null / 0 for any other index or after freeData().
    uint8_t* dataOfPlane(uint32_t plane);
    uint64_t strideOfPlane(uint32_t plane) const;

    // Releases the buffer (once) and zeroes the picture's size and length.
    void freeData();

private:
    TRVI420Frame() = default;

    std::vector<uint8_t> buffer_;
    uint8_t* data_ = nullptr;
    int32_t width_ = 0;
    int32_t height_ = 0;
    int32_t i420DataLength_ = 0;
    uint64_t timetag_ = 0;
    uint8_t* planes_[3] = {nullptr, nullptr, nullptr};
    uint64_t strides_[3] = {0, 0, 0};
};
