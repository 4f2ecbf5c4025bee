/*
 * Wraps a shared TRVVideoI420Buffer, forwarding each constructor's arguments to it, and can blank
 * the picture in place.
 */
#include "Video/TRVVideoBasic/Common/TRVI420Buffer.h"

#include <cstring>

TRVI420Buffer::TRVI420Buffer(int64_t width, int64_t height)
    : storage_(std::make_shared<TRVVideoI420Buffer>(width, height)) {}

TRVI420Buffer::TRVI420Buffer(int64_t width, int64_t height, const uint8_t* dataY, const uint8_t* dataU,
                             const uint8_t* dataV)
    : storage_(std::make_shared<TRVVideoI420Buffer>(width, height, dataY, dataU, dataV)) {}

TRVI420Buffer::TRVI420Buffer(int64_t width, int64_t height, int64_t strideY, int64_t strideU, int64_t strideV)
    : storage_(std::make_shared<TRVVideoI420Buffer>(width, height, strideY, strideU, strideV)) {}

TRVI420Buffer::TRVI420Buffer(std::shared_ptr<TRVVideoI420Buffer> storage)
    : storage_(storage ? std::move(storage) : std::make_shared<TRVVideoI420Buffer>(0, 0)) {}

void TRVI420Buffer::fillBlack() {
    if (!storage_->data()) return;
    // Treats the first width*height bytes of data() as Y and the rest up to i420DataLength as U
    // and V; for a 4×2 picture, 8 bytes become 0.
    const auto luma = static_cast<size_t>(width() * height());
    std::memset(storage_->data(), 0, luma);
    std::memset(storage_->data() + luma, 128, static_cast<size_t>(i420DataLength()) - luma);
}
