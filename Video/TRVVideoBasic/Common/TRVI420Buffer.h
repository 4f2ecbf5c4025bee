#pragma once
// An I420 picture in memory over a shared plane storage (TRVVideoI420Buffer).

#include <memory>

#include "Video/TRVVideoBasic/Common/TRVVideoFrameBuffer.h"
#include "Video/TRVVideoBasic/Common/TRVVideoI420Buffer.h"

class TRVI420Buffer : public TRVYUVPlanarBuffer, public std::enable_shared_from_this<TRVI420Buffer> {
public:
    TRVI420Buffer(int64_t width, int64_t height);
    TRVI420Buffer(int64_t width, int64_t height, const uint8_t* dataY, const uint8_t* dataU, const uint8_t* dataV);
    TRVI420Buffer(int64_t width, int64_t height, int64_t strideY, int64_t strideU, int64_t strideV);
    // Takes an existing storage (shared); a null storage counts as an empty picture.
    explicit TRVI420Buffer(std::shared_ptr<TRVVideoI420Buffer> storage);

    std::shared_ptr<TRVVideoI420Buffer> nativeI420Buffer() const { return storage_; }

    int64_t width() const override { return storage_->width(); }
    int64_t height() const override { return storage_->height(); }
    std::shared_ptr<TRVI420Buffer> toI420() override { return shared_from_this(); }

    int64_t chromaWidth() const override { return storage_->chromaWidth(); }
    int64_t chromaHeight() const override { return storage_->chromaHeight(); }
    int64_t i420DataLength() const override { return storage_->i420DataLength(); }
    uint8_t* data() const override { return storage_->data(); }
    uint8_t* dataY() const override { return storage_->dataY(); }
    uint8_t* dataU() const override { return storage_->dataU(); }
    uint8_t* dataV() const override { return storage_->dataV(); }
    void setData(uint8_t* data) override { storage_->setData(data); }
    void setDataY(uint8_t* data) override { storage_->setDataY(data); }
    void setDataU(uint8_t* data) override { storage_->setDataU(data); }
    void setDataV(uint8_t* data) override { storage_->setDataV(data); }
    int64_t strideY() const override { return storage_->strideY(); }
    int64_t strideU() const override { return storage_->strideU(); }
    int64_t strideV() const override { return storage_->strideV(); }
    uint64_t timetag() const override { return timetag_; }
    void setTimetag(uint64_t timetag) override { timetag_ = timetag; }
    uint32_t frameId() const override { return frameId_; }
    void setFrameId(uint32_t frameId) override { frameId_ = frameId; }

    // Fills the picture with black (Y 0, U and V 128); used where a conversion fails so that no
    // stale memory travels on as a picture.
    void fillBlack();

private:
    std::shared_ptr<TRVVideoI420Buffer> storage_;
    uint64_t timetag_ = 0;
    uint32_t frameId_ = 0;
};
