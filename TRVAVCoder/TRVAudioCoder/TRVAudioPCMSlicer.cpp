#include "TRVAVCoder/TRVAudioCoder/TRVAudioPCMSlicer.h"

#include <algorithm>
#include <cstring>

TRVAudioPCMSlicer::TRVAudioPCMSlicer(size_t frameSize) : frameSize_(frameSize), leftBuf_(frameSize, 0) {}

void TRVAudioPCMSlicer::cut(const uint8_t* block, size_t length, const SliceHandler& handler) {
    if (frameSize_ == 0 || !block || length == 0) return;
    if (leftLength_ + length < frameSize_) {
        std::memcpy(leftBuf_.data() + leftLength_, block, length);
        leftLength_ += length;
        return;
    }
    // The carried-over bytes and the head of the block make the first slice; whole slices of the
    // block follow in place, without a scratch copy.
    size_t offset = 0;
    if (leftLength_ > 0) {
        offset = frameSize_ - leftLength_;
        std::memcpy(leftBuf_.data() + leftLength_, block, offset);
        handler(leftBuf_.data());
    }
    for (; length - offset >= frameSize_; offset += frameSize_) handler(block + offset);
    std::fill(leftBuf_.begin(), leftBuf_.end(), 0);
    leftLength_ = length - offset;
    if (leftLength_) std::memcpy(leftBuf_.data(), block + offset, leftLength_);
}

void TRVAudioPCMSlicer::reset() {
    std::fill(leftBuf_.begin(), leftBuf_.end(), 0);
    leftLength_ = 0;
}
