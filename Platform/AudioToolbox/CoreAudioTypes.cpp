/*
 * Builds AudioBufferLists that own their data: each block comes from makeBlock, its address goes
 * into an AudioBuffer's mData, and the block is then moved into storage_ so it lives as long as
 * the list.
 */
#include "Platform/AudioToolbox/CoreAudioTypes.h"

#include <cstring>
#include <new>

namespace {

// Zeroed block of size bytes; false when memory runs out.
bool makeBlock(size_t size, std::vector<uint8_t>* block) {
    try {
        block->assign(size, 0);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace

std::unique_ptr<AudioBufferList> AudioBufferList::allocate(UInt32 numberBuffers, UInt32 channelsPerBuffer,
                                                           UInt32 bytesPerBuffer) {
    auto list = std::make_unique<AudioBufferList>();
    list->mBuffers.resize(numberBuffers);
    for (auto& buffer : list->mBuffers) {
        buffer.mNumberChannels = channelsPerBuffer;
        buffer.mDataByteSize = bytesPerBuffer;
        if (bytesPerBuffer == 0) continue;
        std::vector<uint8_t> block;
        // Failing part way returns null, and the partly built list is destroyed along with the
        // blocks it already owns.
        if (!makeBlock(bytesPerBuffer, &block)) return nullptr;
        // mData is taken before the move; moving the vector hands over its heap buffer, so the
        // address stays valid inside storage_.
        buffer.mData = block.data();
        list->storage_.push_back(std::move(block));
    }
    return list;
}

std::unique_ptr<AudioBufferList> AudioBufferList::deepCopy() const {
    auto list = std::make_unique<AudioBufferList>();
    list->mBuffers = mBuffers;
    for (auto& buffer : list->mBuffers) {
        if (!buffer.mData) continue;
        // A non-null pointer with a zero byte size becomes null instead of getting an empty block.
        if (buffer.mDataByteSize == 0) {
            buffer.mData = nullptr;
            continue;
        }
        std::vector<uint8_t> block;
        if (!makeBlock(buffer.mDataByteSize, &block)) return nullptr;
        std::memcpy(block.data(), buffer.mData, buffer.mDataByteSize);
        buffer.mData = block.data();
        list->storage_.push_back(std::move(block));
    }
    return list;
}
