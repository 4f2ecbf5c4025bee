#pragma once
// Cuts PCM blocks of any size into codec calls of exactly frameSize bytes. What is left over,
// less than one call, is carried into the next block.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

class TRVAudioPCMSlicer {
public:
    using SliceHandler = std::function<void(const uint8_t* slice)>;

    explicit TRVAudioPCMSlicer(size_t frameSize);

    // Hands every whole slice formed by the carried-over bytes followed by the block, in order.
    void cut(const uint8_t* block, size_t length, const SliceHandler& handler);
    void reset();

    size_t frameSize() const { return frameSize_; }
    size_t leftLength() const { return leftLength_; }

private:
    const size_t frameSize_;
    std::vector<uint8_t> leftBuf_;  // frameSize bytes, the first leftLength_ of them carried over
    size_t leftLength_ = 0;
};
