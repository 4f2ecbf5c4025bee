/*
 * Implements block buffers whose bytes live either in the owned_ vector or in a lent block that
 * the destructor hands back through freeBlock_; data_ and length_ always describe the visible
 * range inside one of them. The creators check ranges with rangeInside and report running out of
 * memory as a status, not an exception. The free functions check their arguments and then read or
 * write through data(). CreateContiguous answers the source itself for its whole range and an
 * owned copy made by CreateWithBytes for any part.
 */
#include "Platform/CoreMedia/CMBlockBuffer.h"

#include <cstring>
#include <new>

namespace {

// Turns bad_alloc into false so that the callers can answer
// kCMBlockBufferBlockAllocationFailedErr.
bool assignZeroed(std::vector<uint8_t>* bytes, size_t length) {
    try {
        bytes->assign(length, 0);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// True when [offset, offset + length) lies inside a buffer of total bytes.
bool rangeInside(size_t offset, size_t length, size_t total) { return offset <= total && length <= total - offset; }

}  // namespace

CMBlockBuffer::~CMBlockBuffer() {
    // Only lent blocks have freeBlock_ set; owned bytes go with the vector.
    if (freeBlock_) freeBlock_(block_, blockLength_);
}

OSStatus CMBlockBuffer::createWithMemoryBlock(void* memoryBlock, size_t blockLength,
                                              CMBlockBufferFreeBlockCallback freeBlock, size_t offsetToData,
                                              size_t dataLength, CMBlockBufferFlags flags, CMBlockBufferRef* out) {
    // *out is cleared first, so every failure below leaves it null.
    if (!out) return kCMBlockBufferBadPointerParameterErr;
    *out = nullptr;
    // E.g. blockLength 100, offset 90 and length 20 fail, since 20 exceeds the 10 bytes left.
    if (!rangeInside(offsetToData, dataLength, blockLength)) return kCMBlockBufferBadLengthParameterErr;
    auto buffer = std::make_shared<CMBlockBuffer>(PrivateTag{});
    // A null block gets a zeroed owned block; the copy flag takes the same path and copies the
    // caller's bytes over the zeros.
    if (!memoryBlock || (flags & kCMBlockBufferAlwaysCopyDataFlag)) {
        if (!assignZeroed(&buffer->owned_, blockLength)) return kCMBlockBufferBlockAllocationFailedErr;
        if (memoryBlock) {
            std::memcpy(buffer->owned_.data(), memoryBlock, blockLength);
            if (freeBlock) freeBlock(memoryBlock, blockLength);  // copied: the caller's block is done with
        }
        // owned_ is never resized after this, so data_ stays valid for the life of the buffer.
        buffer->data_ = buffer->owned_.data() + offsetToData;
    } else {
        buffer->block_ = memoryBlock;
        buffer->blockLength_ = blockLength;
        // The block and its length are kept so the destructor can pass both to the callback.
        buffer->freeBlock_ = std::move(freeBlock);
        buffer->data_ = static_cast<uint8_t*>(memoryBlock) + offsetToData;
    }
    buffer->length_ = dataLength;
    *out = std::move(buffer);
    return kCMBlockBufferNoErr;
}

OSStatus CMBlockBuffer::createWithData(std::vector<uint8_t> data, CMBlockBufferRef* out) {
    if (!out) return kCMBlockBufferBadPointerParameterErr;
    auto buffer = std::make_shared<CMBlockBuffer>(PrivateTag{});
    buffer->owned_ = std::move(data);
    // Taken after the move, so data_ points at the bytes now held in owned_; an empty vector gives
    // length 0.
    buffer->data_ = buffer->owned_.data();
    buffer->length_ = buffer->owned_.size();
    *out = std::move(buffer);
    return kCMBlockBufferNoErr;
}

OSStatus CMBlockBufferCreateWithBytes(const void* bytes, size_t length, CMBlockBufferRef* blockBufferOut) {
    // A null pointer is accepted only with length 0, which yields an empty buffer.
    if (!blockBufferOut || (!bytes && length > 0)) return kCMBlockBufferBadPointerParameterErr;
    *blockBufferOut = nullptr;
    std::vector<uint8_t> copy;
    if (!assignZeroed(&copy, length)) return kCMBlockBufferBlockAllocationFailedErr;
    if (length > 0) std::memcpy(copy.data(), bytes, length);
    return CMBlockBuffer::createWithData(std::move(copy), blockBufferOut);
}

bool CMBlockBufferIsRangeContiguous(const CMBlockBufferRef& b, size_t offset, size_t length) {
    if (!b) return false;
    // Length 0 means up to the end; an offset at or past the end leaves 0, and the next line then
    // answers false.
    if (length == 0) length = offset < b->dataLength() ? b->dataLength() - offset : 0;
    // With 10 bytes, offset 4 and length 0 become length 6 and answer true; offset 10 answers
    // false even for length 0.
    return offset < b->dataLength() && rangeInside(offset, length, b->dataLength());
}

OSStatus CMBlockBufferGetDataPointer(const CMBlockBufferRef& b, size_t offset, size_t* lengthAtOffsetOut,
                                     size_t* totalLengthOut, uint8_t** dataPointerOut) {
    if (!b) return kCMBlockBufferBadPointerParameterErr;
    // An empty buffer fails here for every offset.
    if (offset >= b->dataLength()) return kCMBlockBufferBadOffsetParameterErr;
    if (lengthAtOffsetOut) *lengthAtOffsetOut = b->dataLength() - offset;
    if (totalLengthOut) *totalLengthOut = b->dataLength();
    if (dataPointerOut) *dataPointerOut = b->data() + offset;
    return kCMBlockBufferNoErr;
}

OSStatus CMBlockBufferCopyDataBytes(const CMBlockBufferRef& b, size_t offsetToData, size_t dataLength,
                                    void* destination) {
    if (!b || (!destination && dataLength > 0)) return kCMBlockBufferBadPointerParameterErr;
    if (!rangeInside(offsetToData, dataLength, b->dataLength())) return kCMBlockBufferBadLengthParameterErr;
    if (dataLength > 0) std::memcpy(destination, b->data() + offsetToData, dataLength);
    return kCMBlockBufferNoErr;
}

OSStatus CMBlockBufferReplaceDataBytes(const void* sourceBytes, const CMBlockBufferRef& destinationBuffer,
                                       size_t offsetIntoDestination, size_t dataLength) {
    if (!destinationBuffer || (!sourceBytes && dataLength > 0)) return kCMBlockBufferBadPointerParameterErr;
    if (!rangeInside(offsetIntoDestination, dataLength, destinationBuffer->dataLength()))
        return kCMBlockBufferBadLengthParameterErr;
    // memmove keeps the copy correct when the source overlaps the buffer's own bytes.
    if (dataLength > 0) std::memmove(destinationBuffer->data() + offsetIntoDestination, sourceBytes, dataLength);
    return kCMBlockBufferNoErr;
}

OSStatus CMBlockBufferCreateContiguous(const CMBlockBufferRef& source, size_t offsetToData, size_t dataLength,
                                       CMBlockBufferRef* blockBufferOut) {
    if (!source || !blockBufferOut) return kCMBlockBufferBadPointerParameterErr;
    *blockBufferOut = nullptr;
    // An empty source has no range to copy and gets its own status.
    if (source->dataLength() == 0) return kCMBlockBufferEmptyBBufErr;
    if (offsetToData >= source->dataLength()) return kCMBlockBufferBadOffsetParameterErr;
    // Zero means from the offset to the end, e.g. 10 bytes from offset 3 gives 7.
    if (dataLength == 0) dataLength = source->dataLength() - offsetToData;
    if (!rangeInside(offsetToData, dataLength, source->dataLength())) return kCMBlockBufferBadLengthParameterErr;
    if (offsetToData == 0 && dataLength == source->dataLength()) {
        *blockBufferOut = source;
        return kCMBlockBufferNoErr;
    }
    // A part becomes a separate owned copy that no longer changes with the source.
    return CMBlockBufferCreateWithBytes(source->data() + offsetToData, dataLength, blockBufferOut);
}
