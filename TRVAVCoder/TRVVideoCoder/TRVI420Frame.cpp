/*
 * Allocates one zeroed buffer for an I420 picture and records where each plane starts and its
 * stride; freeData releases the buffer and blanks the picture.
 */
#include "TRVAVCoder/TRVVideoCoder/TRVI420Frame.h"

#include <limits>

#include "TRVBasicModuleFramework/TRVLogger.h"

std::shared_ptr<TRVI420Frame> TRVI420Frame::initWithWidth(int32_t width, int32_t height) {
    if (width < 0 || height < 0) {
        QZLogError("TRVI420Frame: invalid size %dx%d", width, height);
        return nullptr;
    }
    // Chroma planes cover every pixel: odd sizes round them up (for even sizes this is the plain
    // w*h*3/2 layout with strides w/2).
    const int64_t area = static_cast<int64_t>(width) * height;
    const int64_t chromaWidth = (static_cast<int64_t>(width) + 1) / 2;
    const int64_t chroma = chromaWidth * ((static_cast<int64_t>(height) + 1) / 2);
    // For example, 5x3 gives area 15 and chroma planes of 3 by 2 = 6 bytes each, so length is 27,
    // with U at 15 and V at 21.
    const int64_t length = area + 2 * chroma;
    // The sizes are multiplied in 64 bits, so the check sees the true length before it is narrowed
    // to int32.
    if (length > std::numeric_limits<int32_t>::max()) {
        QZLogError("TRVI420Frame: %dx%d is too large", width, height);
        return nullptr;
    }

    std::shared_ptr<TRVI420Frame> frame(new TRVI420Frame());
    frame->buffer_.assign(static_cast<size_t>(length), 0);
    frame->data_ = frame->buffer_.data();
    frame->width_ = width;
    frame->height_ = height;
    frame->i420DataLength_ = static_cast<int32_t>(length);
    frame->planes_[0] = frame->data_;
    frame->planes_[1] = frame->data_ + area;
    frame->planes_[2] = frame->data_ + area + chroma;
    frame->strides_[0] = static_cast<uint64_t>(width);
    frame->strides_[1] = static_cast<uint64_t>(chromaWidth);
    frame->strides_[2] = static_cast<uint64_t>(chromaWidth);
    return frame;
}

uint8_t* TRVI420Frame::dataOfPlane(uint32_t plane) { return plane < 3 ? planes_[plane] : nullptr; }

uint64_t TRVI420Frame::strideOfPlane(uint32_t plane) const { return plane < 3 ? strides_[plane] : 0; }

void TRVI420Frame::freeData() {
    // The null data_ check makes a second call do nothing.
    if (!data_) return;
    // Swapping with an empty vector gives the memory back, which clear() would not.
    std::vector<uint8_t>().swap(buffer_);
    data_ = nullptr;
    width_ = 0;
    height_ = 0;
    i420DataLength_ = 0;
    for (auto& plane : planes_) plane = nullptr;
}
