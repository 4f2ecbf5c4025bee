#pragma once
// Reference-counted pixel buffers.
//
// A CVPixelBufferRef is a std::shared_ptr<CVPixelBuffer>: copying the pointer retains the
// buffer, dropping it releases it, and the memory goes when the last holder lets go (a buffer
// from a CVPixelBufferPool then returns to its pool). "Consuming a reference" is moving the
// pointer. Image buffers and Core Video buffers are the same type here (CVImageBufferRef,
// CVBufferRef).
//
// Formats (CVBase.h): NV12 video and full range ("420v", "420f"), I420 ("y420"), "BGRA" and
// 32ARGB. Chroma planes of 4:2:0 formats are ceil(width/2) x ceil(height/2). Every row of a
// buffer that owns its memory starts on a multiple of bytesPerRowAlignment (64 by default), so
// bytes per row may exceed the row's pixels: always step rows by the bytes per row.
//
// The pixel memory may be touched only between CVPixelBufferLockBaseAddress and
// CVPixelBufferUnlockBaseAddress: the base-address getters answer nullptr while the buffer is not
// locked. A read-only lock documents intent; it is counted apart from writable locks and must be
// undone with the same flags.
//
// Every function accepts a null buffer and then answers 0, nullptr, false or an error code.
// Nothing throws. All functions may be called from any thread; locks and attachments are
// guarded by the buffer, the pixels themselves are the caller's to synchronise.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "Platform/CoreVideo/CVBase.h"

class CVPixelBuffer;
class CVPixelBufferPool;
using CVPixelBufferRef = std::shared_ptr<CVPixelBuffer>;
using CVImageBufferRef = CVPixelBufferRef;
using CVBufferRef = CVPixelBufferRef;

using CVPixelBufferLockFlags = uint64_t;
inline constexpr CVPixelBufferLockFlags kCVPixelBufferLock_ReadOnly = 1;

// Largest width or height this stand-in accepts.
inline constexpr size_t kCVPixelBufferMaximumDimension = 16384;
// Largest bytes-per-row alignment accepted.
inline constexpr size_t kCVPixelBufferMaximumBytesPerRowAlignment = 4096;

// Creation attributes, one field per platform attribute key.
struct CVPixelBufferAttributes {
    // kCVPixelBufferPixelFormatTypeKey, kCVPixelBufferWidthKey, kCVPixelBufferHeightKey:
    // required by CVPixelBufferPoolCreate, ignored by the other creators (which take them as
    // arguments). 0 means not given.
    OSType pixelFormatType = 0;
    size_t width = 0;
    size_t height = 0;
    // kCVPixelBufferBytesPerRowAlignmentKey: each row of owned memory starts on a multiple of
    // this many bytes (0 or 1: rows packed tight).
    size_t bytesPerRowAlignment = 64;
    // kCVPixelBufferOpenGLESCompatibilityKey, kCVPixelBufferMetalCompatibilityKey,
    // kCVPixelBufferIOSurfacePropertiesKey (present, even empty): recorded and readable; every
    // buffer here lives in ordinary memory, so they change nothing else.
    bool openGLESCompatibility = false;
    bool metalCompatibility = false;
    bool ioSurfaceBacked = false;
};

// Called once, when a buffer made over caller memory is destroyed; not called when creation
// fails (the memory then stays the caller's).
using CVPixelBufferReleaseBytesCallback = std::function<void(void* baseAddress)>;
using CVPixelBufferReleasePlanarBytesCallback = std::function<void(const std::vector<void*>& planeBaseAddresses)>;

class CVPixelBuffer {
    struct PrivateTag {};

public:
    // Made only by the creators below (the tag keeps the constructor private in effect).
    explicit CVPixelBuffer(PrivateTag) {}
    CVPixelBuffer(const CVPixelBuffer&) = delete;
    CVPixelBuffer& operator=(const CVPixelBuffer&) = delete;
    ~CVPixelBuffer();

    OSType pixelFormatType() const { return format_; }
    size_t width() const { return width_; }
    size_t height() const { return height_; }
    bool isPlanar() const { return planar_; }
    // 0 for a non-planar buffer, else 2 (NV12) or 3 (I420).
    size_t planeCount() const { return planar_ ? planeCount_ : 0; }
    // Plane accessors answer 0 / nullptr for a non-planar buffer or an index out of range.
    size_t widthOfPlane(size_t plane) const;
    size_t heightOfPlane(size_t plane) const;
    size_t bytesPerRowOfPlane(size_t plane) const;
    void* baseAddressOfPlane(size_t plane) const;
    // Whole-buffer accessors; for a planar buffer they answer plane 0's values.
    size_t bytesPerRow() const { return planes_[0].bytesPerRow; }
    void* baseAddress() const;
    // Bytes of pixel memory the buffer spans, padding included.
    size_t dataSize() const { return dataSize_; }
    const CVPixelBufferAttributes& attributes() const { return attributes_; }

    CVReturn lockBaseAddress(CVPixelBufferLockFlags flags);
    CVReturn unlockBaseAddress(CVPixelBufferLockFlags flags);
    bool isLocked() const;

    void setAttachment(std::string_view key, CFPropertyValue value, CVAttachmentMode mode);
    std::optional<CFPropertyValue> attachment(std::string_view key, CVAttachmentMode* modeOut) const;
    void removeAttachment(std::string_view key);
    void removeAllAttachments();
    // The attachments stored with the given mode.
    CFPropertyDictionary attachments(CVAttachmentMode mode) const;

    // Creators; see the free functions below.
    static CVReturn create(size_t width, size_t height, OSType format, const CVPixelBufferAttributes* attributes,
                           CVPixelBufferRef* out);
    static CVReturn createWithBytes(size_t width, size_t height, OSType format, void* baseAddress, size_t bytesPerRow,
                                    CVPixelBufferReleaseBytesCallback release, const CVPixelBufferAttributes* attributes,
                                    CVPixelBufferRef* out);
    static CVReturn createWithPlanarBytes(size_t width, size_t height, OSType format, size_t numberOfPlanes,
                                          void* const planeBaseAddress[], const size_t planeBytesPerRow[],
                                          CVPixelBufferReleasePlanarBytesCallback release,
                                          const CVPixelBufferAttributes* attributes, CVPixelBufferRef* out);

private:
    friend class CVPixelBufferPool;
    struct Plane {
        size_t width = 0;
        size_t height = 0;
        size_t bytesPerRow = 0;
        uint8_t* base = nullptr;
    };
    struct FreeDeleter {
        void operator()(uint8_t* p) const;
    };

    // Owned-memory buffer for a pool or CVPixelBufferCreate; null with *status set on failure.
    // Its memory is zeroed unless `pixelsWrittenFirst` (every pixel is written before anything
    // reads it) and the layout has no padding, which no one writes.
    static std::unique_ptr<CVPixelBuffer> makeOwned(size_t width, size_t height, OSType format,
                                                    const CVPixelBufferAttributes& attributes, bool pixelsWrittenFirst,
                                                    CVReturn* status);
    // Back to the state of a fresh buffer (no locks, no attachments) before reuse by a pool.
    void resetForReuse();

    OSType format_ = 0;
    size_t width_ = 0;
    size_t height_ = 0;
    bool planar_ = false;
    size_t planeCount_ = 1;
    Plane planes_[3];
    size_t dataSize_ = 0;
    CVPixelBufferAttributes attributes_;
    std::unique_ptr<uint8_t, FreeDeleter> owned_;
    std::function<void()> release_;

    mutable std::mutex mutex_;
    int writeLocks_ = 0;
    int readOnlyLocks_ = 0;
    struct Attachment {
        CFPropertyValue value;
        CVAttachmentMode mode;
    };
    std::map<std::string, Attachment, std::less<>> attachments_;
};

// ---- creation ----

// A buffer owning zeroed memory of the format and size. kCVReturnInvalidSize for a width or
// height of 0 or above kCVPixelBufferMaximumDimension, kCVReturnInvalidPixelFormat for a format
// not listed in CVBase.h, kCVReturnInvalidPixelBufferAttributes for an alignment above
// kCVPixelBufferMaximumBytesPerRowAlignment, kCVReturnAllocationFailed when memory runs out.
// attributes may be null (defaults).
inline CVReturn CVPixelBufferCreate(size_t width, size_t height, OSType pixelFormatType,
                                    const CVPixelBufferAttributes* attributes, CVPixelBufferRef* pixelBufferOut) {
    return CVPixelBuffer::create(width, height, pixelFormatType, attributes, pixelBufferOut);
}

// A non-planar ("BGRA", 32ARGB) buffer over caller memory of height rows of bytesPerRow bytes;
// release runs when the buffer is destroyed. kCVReturnInvalidArgument for a null address or a
// bytesPerRow shorter than a row, kCVReturnInvalidPixelFormat for a planar format.
inline CVReturn CVPixelBufferCreateWithBytes(size_t width, size_t height, OSType pixelFormatType, void* baseAddress,
                                             size_t bytesPerRow, CVPixelBufferReleaseBytesCallback releaseCallback,
                                             const CVPixelBufferAttributes* attributes,
                                             CVPixelBufferRef* pixelBufferOut) {
    return CVPixelBuffer::createWithBytes(width, height, pixelFormatType, baseAddress, bytesPerRow,
                                          std::move(releaseCallback), attributes, pixelBufferOut);
}

// A planar (NV12, I420) buffer over caller planes; numberOfPlanes must be the format's plane
// count, each plane address non-null and each bytes-per-row at least the plane's row.
inline CVReturn CVPixelBufferCreateWithPlanarBytes(size_t width, size_t height, OSType pixelFormatType,
                                                   size_t numberOfPlanes, void* const planeBaseAddress[],
                                                   const size_t planeBytesPerRow[],
                                                   CVPixelBufferReleasePlanarBytesCallback releaseCallback,
                                                   const CVPixelBufferAttributes* attributes,
                                                   CVPixelBufferRef* pixelBufferOut) {
    return CVPixelBuffer::createWithPlanarBytes(width, height, pixelFormatType, numberOfPlanes, planeBaseAddress,
                                                planeBytesPerRow, std::move(releaseCallback), attributes,
                                                pixelBufferOut);
}

// ---- geometry ----

inline OSType CVPixelBufferGetPixelFormatType(const CVPixelBufferRef& b) { return b ? b->pixelFormatType() : 0; }
inline size_t CVPixelBufferGetWidth(const CVPixelBufferRef& b) { return b ? b->width() : 0; }
inline size_t CVPixelBufferGetHeight(const CVPixelBufferRef& b) { return b ? b->height() : 0; }
inline bool CVPixelBufferIsPlanar(const CVPixelBufferRef& b) { return b && b->isPlanar(); }
inline size_t CVPixelBufferGetPlaneCount(const CVPixelBufferRef& b) { return b ? b->planeCount() : 0; }
inline size_t CVPixelBufferGetWidthOfPlane(const CVPixelBufferRef& b, size_t plane) {
    return b ? b->widthOfPlane(plane) : 0;
}
inline size_t CVPixelBufferGetHeightOfPlane(const CVPixelBufferRef& b, size_t plane) {
    return b ? b->heightOfPlane(plane) : 0;
}
inline size_t CVPixelBufferGetBytesPerRow(const CVPixelBufferRef& b) { return b ? b->bytesPerRow() : 0; }
inline size_t CVPixelBufferGetBytesPerRowOfPlane(const CVPixelBufferRef& b, size_t plane) {
    return b ? b->bytesPerRowOfPlane(plane) : 0;
}
inline size_t CVPixelBufferGetDataSize(const CVPixelBufferRef& b) { return b ? b->dataSize() : 0; }

// ---- memory access ----

inline CVReturn CVPixelBufferLockBaseAddress(const CVPixelBufferRef& b, CVPixelBufferLockFlags lockFlags) {
    return b ? b->lockBaseAddress(lockFlags) : kCVReturnInvalidArgument;
}
// kCVReturnInvalidArgument when no lock with these flags is held.
inline CVReturn CVPixelBufferUnlockBaseAddress(const CVPixelBufferRef& b, CVPixelBufferLockFlags unlockFlags) {
    return b ? b->unlockBaseAddress(unlockFlags) : kCVReturnInvalidArgument;
}
// nullptr unless the buffer is locked.
inline void* CVPixelBufferGetBaseAddress(const CVPixelBufferRef& b) { return b ? b->baseAddress() : nullptr; }
inline void* CVPixelBufferGetBaseAddressOfPlane(const CVPixelBufferRef& b, size_t plane) {
    return b ? b->baseAddressOfPlane(plane) : nullptr;
}

// ---- attachments ----

inline void CVBufferSetAttachment(const CVBufferRef& b, std::string_view key, CFPropertyValue value,
                                  CVAttachmentMode attachmentMode) {
    if (b) b->setAttachment(key, std::move(value), attachmentMode);
}
// The value, or nullopt when absent; *attachmentModeOut (may be null) receives its mode.
inline std::optional<CFPropertyValue> CVBufferGetAttachment(const CVBufferRef& b, std::string_view key,
                                                            CVAttachmentMode* attachmentModeOut) {
    return b ? b->attachment(key, attachmentModeOut) : std::nullopt;
}
inline void CVBufferRemoveAttachment(const CVBufferRef& b, std::string_view key) {
    if (b) b->removeAttachment(key);
}
inline void CVBufferRemoveAllAttachments(const CVBufferRef& b) {
    if (b) b->removeAllAttachments();
}
inline CFPropertyDictionary CVBufferCopyAttachments(const CVBufferRef& b, CVAttachmentMode attachmentMode) {
    return b ? b->attachments(attachmentMode) : CFPropertyDictionary{};
}
// Copies every ShouldPropagate attachment of source onto destination.
void CVBufferPropagateAttachments(const CVBufferRef& sourceBuffer, const CVBufferRef& destinationBuffer);
