#pragma once
// Block buffers: one contiguous run of bytes, either owned by the buffer or lent by the caller
// with a callback that frees it when the buffer goes.
//
// CMBlockBufferRef is a std::shared_ptr<CMBlockBuffer>. Every buffer here is contiguous, so
// CMBlockBufferIsRangeContiguous answers true for any range inside the data. Functions accept a
// null buffer and then answer an error (kCMBlockBufferBadPointerParameterErr) or 0; nothing throws.
// Reading is thread-safe; writing the bytes (ReplaceDataBytes, the data pointer) is the caller's
// to synchronise.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Platform/CoreFoundation/CFBase.h"

class CMBlockBuffer;
using CMBlockBufferRef = std::shared_ptr<CMBlockBuffer>;

inline constexpr OSStatus kCMBlockBufferNoErr = 0;
inline constexpr OSStatus kCMBlockBufferStructureAllocationFailedErr = -12700;
inline constexpr OSStatus kCMBlockBufferBlockAllocationFailedErr = -12701;
inline constexpr OSStatus kCMBlockBufferBadCustomBlockSourceErr = -12702;
inline constexpr OSStatus kCMBlockBufferBadOffsetParameterErr = -12703;
inline constexpr OSStatus kCMBlockBufferBadLengthParameterErr = -12704;
inline constexpr OSStatus kCMBlockBufferBadPointerParameterErr = -12705;
inline constexpr OSStatus kCMBlockBufferEmptyBBufErr = -12706;
inline constexpr OSStatus kCMBlockBufferUnallocatedBlockErr = -12707;
inline constexpr OSStatus kCMBlockBufferInsufficientSpaceErr = -12708;

using CMBlockBufferFlags = uint32_t;
inline constexpr CMBlockBufferFlags kCMBlockBufferAssureMemoryNowFlag = 1u << 0;
inline constexpr CMBlockBufferFlags kCMBlockBufferAlwaysCopyDataFlag = 1u << 1;

// Frees a lent memory block: (block, its length).
using CMBlockBufferFreeBlockCallback = std::function<void(void* memoryBlock, size_t blockLength)>;

class CMBlockBuffer {
    struct PrivateTag {};

public:
    explicit CMBlockBuffer(PrivateTag) {}
    CMBlockBuffer(const CMBlockBuffer&) = delete;
    CMBlockBuffer& operator=(const CMBlockBuffer&) = delete;
    ~CMBlockBuffer();

    size_t dataLength() const { return length_; }
    uint8_t* data() const { return data_; }

    static OSStatus createWithMemoryBlock(void* memoryBlock, size_t blockLength, CMBlockBufferFreeBlockCallback freeBlock,
                                          size_t offsetToData, size_t dataLength, CMBlockBufferFlags flags,
                                          CMBlockBufferRef* out);
    static OSStatus createWithData(std::vector<uint8_t> data, CMBlockBufferRef* out);

private:
    std::vector<uint8_t> owned_;
    void* block_ = nullptr;  // lent block, freed through freeBlock_
    size_t blockLength_ = 0;
    CMBlockBufferFreeBlockCallback freeBlock_;
    uint8_t* data_ = nullptr;
    size_t length_ = 0;
};

// A buffer over dataLength bytes starting offsetToData bytes into a memory block of blockLength.
// memoryBlock null: the buffer allocates and owns a zeroed block of blockLength. memoryBlock
// given: the buffer uses it in place and calls freeBlock (when set) when it goes; with an empty
// freeBlock the block stays the caller's and must outlive the buffer. With
// kCMBlockBufferAlwaysCopyDataFlag the bytes are copied into an owned block instead (freeBlock
// then runs at once). kCMBlockBufferBadLengthParameterErr when offsetToData + dataLength exceeds
// blockLength; kCMBlockBufferBlockAllocationFailedErr when memory runs out.
inline OSStatus CMBlockBufferCreateWithMemoryBlock(void* memoryBlock, size_t blockLength,
                                                   CMBlockBufferFreeBlockCallback freeBlock, size_t offsetToData,
                                                   size_t dataLength, CMBlockBufferFlags flags,
                                                   CMBlockBufferRef* blockBufferOut) {
    return CMBlockBuffer::createWithMemoryBlock(memoryBlock, blockLength, std::move(freeBlock), offsetToData,
                                                dataLength, flags, blockBufferOut);
}

// A buffer that takes over the bytes of data (moved in, no copy).
inline OSStatus CMBlockBufferCreateWithData(std::vector<uint8_t> data, CMBlockBufferRef* blockBufferOut) {
    return CMBlockBuffer::createWithData(std::move(data), blockBufferOut);
}

// A buffer owning a copy of length bytes at bytes.
OSStatus CMBlockBufferCreateWithBytes(const void* bytes, size_t length, CMBlockBufferRef* blockBufferOut);

inline size_t CMBlockBufferGetDataLength(const CMBlockBufferRef& b) { return b ? b->dataLength() : 0; }
inline bool CMBlockBufferIsEmpty(const CMBlockBufferRef& b) { return !b || b->dataLength() == 0; }
// True for a range inside the data (every buffer is contiguous); length 0 means to the end.
bool CMBlockBufferIsRangeContiguous(const CMBlockBufferRef& b, size_t offset, size_t length);

// Pointer to the byte at offset; *lengthAtOffsetOut gets the bytes from there to the end,
// *totalLengthOut the whole length (each out-pointer may be null).
// kCMBlockBufferBadOffsetParameterErr for offset >= length.
OSStatus CMBlockBufferGetDataPointer(const CMBlockBufferRef& b, size_t offset, size_t* lengthAtOffsetOut,
                                     size_t* totalLengthOut, uint8_t** dataPointerOut);

// Copies length bytes at offset into destination / from source.
OSStatus CMBlockBufferCopyDataBytes(const CMBlockBufferRef& b, size_t offsetToData, size_t dataLength,
                                    void* destination);
OSStatus CMBlockBufferReplaceDataBytes(const void* sourceBytes, const CMBlockBufferRef& destinationBuffer,
                                       size_t offsetIntoDestination, size_t dataLength);

// A contiguous buffer of the range (dataLength 0: from offset to the end). The whole range of a
// buffer answers the same buffer; a part answers an owned copy of it.
OSStatus CMBlockBufferCreateContiguous(const CMBlockBufferRef& source, size_t offsetToData, size_t dataLength,
                                       CMBlockBufferRef* blockBufferOut);
