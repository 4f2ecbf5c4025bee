/*
 * Builds a render frame from its parts and derives from it a frame over the I420 form that keeps
 * the display settings.
 */
#include "Video/TRVVideoBasic/Common/TRVVideoRenderFrame.h"

#include "Video/TRVVideoBasic/Common/TRVI420Buffer.h"

TRVVideoRenderFrame::TRVVideoRenderFrame(std::shared_ptr<TRVVideoFrameBuffer> buffer, TRVVideoRotation rotation,
                                         TRVVideoFlipMode flipMode, TRVFillModeType fillMode, int64_t timeStampNs)
    : buffer_(std::move(buffer)), rotation_(rotation), timeStampNs_(timeStampNs), flipMode_(flipMode),
      fillMode_(fillMode) {}

std::shared_ptr<TRVVideoRenderFrame> TRVVideoRenderFrame::newI420VideoFrame() const {
    // A frame without a buffer yields a new frame whose buffer is also null; the new frame's frame
    // time stays at its default.
    std::shared_ptr<TRVVideoFrameBuffer> i420 = buffer_ ? buffer_->toI420() : nullptr;
    return std::make_shared<TRVVideoRenderFrame>(std::move(i420), rotation_, flipMode_, fillMode_, timeStampNs_);
}
