#pragma once
// One picture on its way to a view or a pipeline head: the frame buffer plus the display
// rotation, flip and fill modes and the frame's times.

#include <cstdint>
#include <memory>

#include "Platform/CoreMedia/CMTime.h"
#include "Video/TRVVideoBasic/Common/TRVVideoFrameBuffer.h"

class TRVVideoRenderFrame {
public:
    TRVVideoRenderFrame(std::shared_ptr<TRVVideoFrameBuffer> buffer, TRVVideoRotation rotation,
                        TRVVideoFlipMode flipMode, TRVFillModeType fillMode, int64_t timeStampNs);

    const std::shared_ptr<TRVVideoFrameBuffer>& buffer() const { return buffer_; }
    void setBuffer(std::shared_ptr<TRVVideoFrameBuffer> buffer) { buffer_ = std::move(buffer); }
    TRVVideoRotation rotation() const { return rotation_; }
    void setRotation(TRVVideoRotation rotation) { rotation_ = rotation; }
    int64_t timeStampNs() const { return timeStampNs_; }
    void setTimeStampNs(int64_t timeStampNs) { timeStampNs_ = timeStampNs; }
    TRVVideoFlipMode flipMode() const { return flipMode_; }
    void setFlipMode(TRVVideoFlipMode flipMode) { flipMode_ = flipMode; }
    TRVFillModeType fillMode() const { return fillMode_; }
    void setFillMode(TRVFillModeType fillMode) { fillMode_ = fillMode; }
    // All zero until set.
    CMTime frameTime() const { return frameTime_; }
    void setFrameTime(CMTime frameTime) { frameTime_ = frameTime; }

    // The buffer's size (0 without a buffer).
    int64_t width() const { return buffer_ ? buffer_->width() : 0; }
    int64_t height() const { return buffer_ ? buffer_->height() : 0; }

    // A new frame over the buffer's I420 form, with the same rotation, modes and time stamp
    // (the frame time is not copied).
    std::shared_ptr<TRVVideoRenderFrame> newI420VideoFrame() const;

private:
    std::shared_ptr<TRVVideoFrameBuffer> buffer_;
    TRVVideoRotation rotation_ = TRVVideoRotation_0;
    int64_t timeStampNs_ = 0;
    TRVVideoFlipMode flipMode_ = TRVVideoFlipModeNone;
    TRVFillModeType fillMode_ = TRVFillModeStretch;
    CMTime frameTime_{};  // all zero (an invalid time) until set
};
