#include "TRVAVCoder/TRVVideoCoder/TRVI420Frame.h"

#include <algorithm>
#include <limits>

#include "TRVBasicModuleFramework/TRVLogger.h"

std::shared_ptr<TRVI420Frame> TRVI420Frame::initWithWidth(int32_t width, int32_t height) {
    if (width < 0 || height < 0) {
        QZLogError("TRVI420Frame: invalid size %dx%d", width, height);
        return nullptr;
    }
    const int64_t area = static_cast<int64_t>(width) * height;
    const int64_t length = (area * 3) >> 1;
    if (length > std::numeric_limits<int32_t>::max()) {
        QZLogError("TRVI420Frame: %dx%d is too large", width, height);
        return nullptr;
    }
    // Odd sizes round the chroma planes up; keep room for them so a writer that does so
    // stays inside the buffer.
    const int64_t chroma = static_cast<int64_t>((width + 1) / 2) * ((height + 1) / 2);
    const int64_t capacity = std::max(length, area + area / 4 + chroma);

    std::shared_ptr<TRVI420Frame> frame(new TRVI420Frame());
    frame->buffer_.assign(static_cast<size_t>(capacity), 0);
    frame->data_ = frame->buffer_.data();
    frame->width_ = width;
    frame->height_ = height;
    frame->i420DataLength_ = static_cast<int32_t>(length);
    frame->planes_[0] = frame->data_;
    frame->planes_[1] = frame->data_ + area;
    frame->planes_[2] = frame->data_ + area + area / 4;
    frame->strides_[0] = static_cast<uint64_t>(width);
    frame->strides_[1] = static_cast<uint64_t>(width / 2);
    frame->strides_[2] = static_cast<uint64_t>(width / 2);
    return frame;
}

uint8_t* TRVI420Frame::dataOfPlane(uint32_t plane) { return plane < 3 ? planes_[plane] : nullptr; }

uint64_t TRVI420Frame::strideOfPlane(uint32_t plane) const { return plane < 3 ? strides_[plane] : 0; }

void TRVI420Frame::freeData() {
    if (!data_) return;
    std::vector<uint8_t>().swap(buffer_);
    data_ = nullptr;
    width_ = 0;
    height_ = 0;
    i420DataLength_ = 0;
    for (auto& plane : planes_) plane = nullptr;
}
