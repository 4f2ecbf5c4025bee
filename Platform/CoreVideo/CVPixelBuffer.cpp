/*
 * Creates and describes pixel buffers. create allocates every plane in one aligned block through
 * makeOwned. createWithBytes and createWithPlanarBytes wrap memory the caller provides, and hand
 * it back through the callback when the buffer is destroyed. layoutFor gives each format's plane
 * count, bytes per pixel and 4:2:0 subsampling, from which plane sizes and strides are derived.
 * Lock counters gate the base-address getters, and one mutex guards those counters and the
 * attachment map.
 */
#include "Platform/CoreVideo/CVPixelBuffer.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// Per-format plane description that layoutFor fills in; entries past count stay zero.
struct PlaneLayout {
    size_t count = 0;           // planes held (1 for a non-planar format)
    bool planar = false;
    size_t bytesPerPixel[3]{};  // per plane
    bool subsampled[3]{};       // 4:2:0 chroma plane
};

// Example: the biplanar formats give a 1-byte luma plane and a half-size plane of 2-byte chroma
// pairs. Formats not listed are refused.
bool layoutFor(OSType format, PlaneLayout* layout) {
    switch (format) {
        case kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange:
        case kCVPixelFormatType_420YpCbCr8BiPlanarFullRange:
            *layout = {2, true, {1, 2, 0}, {false, true, false}};
            return true;
        case kCVPixelFormatType_420YpCbCr8Planar:
            *layout = {3, true, {1, 1, 1}, {false, true, true}};
            return true;
        case kCVPixelFormatType_32BGRA:
        case kCVPixelFormatType_32ARGB:
            *layout = {1, false, {4, 0, 0}, {false, false, false}};
            return true;
        default:
            return false;
    }
}

// Zero sizes and dimensions above kCVPixelBufferMaximumDimension are refused, which bounds the
// size arithmetic in makeOwned.
bool validSize(size_t width, size_t height) {
    return width > 0 && height > 0 && width <= kCVPixelBufferMaximumDimension &&
           height <= kCVPixelBufferMaximumDimension;
}

// A multiple of 0 or 1 leaves n unchanged, so such an alignment gives tight rows. Example:
// roundUp(1282, 64) gives 1345 / 64 = 21, times 64 = 1344.
size_t roundUp(size_t n, size_t multiple) { return multiple <= 1 ? n : (n + multiple - 1) / multiple * multiple; }

}  // namespace

// Memory from std::aligned_alloc is released with std::free.
void CVPixelBuffer::FreeDeleter::operator()(uint8_t* p) const { std::free(p); }

// Only wrapped memory has a release callback; owned memory is freed through owned_.
CVPixelBuffer::~CVPixelBuffer() {
    if (release_) release_();
}

// Non-planar buffers and out-of-range planes report 0.
size_t CVPixelBuffer::widthOfPlane(size_t plane) const {
    return planar_ && plane < planeCount_ ? planes_[plane].width : 0;
}
size_t CVPixelBuffer::heightOfPlane(size_t plane) const {
    return planar_ && plane < planeCount_ ? planes_[plane].height : 0;
}
size_t CVPixelBuffer::bytesPerRowOfPlane(size_t plane) const {
    return planar_ && plane < planeCount_ ? planes_[plane].bytesPerRow : 0;
}

// Null unless the buffer is planar, the plane is in range and the buffer is locked.
void* CVPixelBuffer::baseAddressOfPlane(size_t plane) const {
    if (!planar_ || plane >= planeCount_ || !isLocked()) return nullptr;
    return planes_[plane].base;
}

// For a planar buffer this is the first plane's address.
void* CVPixelBuffer::baseAddress() const { return isLocked() ? planes_[0].base : nullptr; }

bool CVPixelBuffer::isLocked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writeLocks_ + readOnlyLocks_ > 0;
}

// Read-only and write locks are counted separately and never refused; each must be undone with the
// same flag.
CVReturn CVPixelBuffer::lockBaseAddress(CVPixelBufferLockFlags flags) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (flags & kCVPixelBufferLock_ReadOnly)
        ++readOnlyLocks_;
    else
        ++writeLocks_;
    return kCVReturnSuccess;
}

CVReturn CVPixelBuffer::unlockBaseAddress(CVPixelBufferLockFlags flags) {
    std::lock_guard<std::mutex> lock(mutex_);
    int& count = (flags & kCVPixelBufferLock_ReadOnly) ? readOnlyLocks_ : writeLocks_;
    // Unlocking with a flag whose count is zero fails and changes nothing.
    if (count == 0) return kCVReturnInvalidArgument;
    --count;
    return kCVReturnSuccess;
}

void CVPixelBuffer::setAttachment(std::string_view key, CFPropertyValue value, CVAttachmentMode mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A key already present has both its value and its mode replaced.
    attachments_.insert_or_assign(std::string(key), Attachment{std::move(value), mode});
}

std::optional<CFPropertyValue> CVPixelBuffer::attachment(std::string_view key, CVAttachmentMode* modeOut) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = attachments_.find(key);
    if (it == attachments_.end()) return std::nullopt;
    if (modeOut) *modeOut = it->second.mode;
    return it->second.value;
}

void CVPixelBuffer::removeAttachment(std::string_view key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = attachments_.find(key);
    if (it != attachments_.end()) attachments_.erase(it);
}

void CVPixelBuffer::removeAllAttachments() {
    std::lock_guard<std::mutex> lock(mutex_);
    attachments_.clear();
}

// Returns a copy of only the attachments that have the given mode.
CFPropertyDictionary CVPixelBuffer::attachments(CVAttachmentMode mode) const {
    std::lock_guard<std::mutex> lock(mutex_);
    CFPropertyDictionary result;
    for (const auto& [key, a] : attachments_)
        if (a.mode == mode) result.emplace(key, a.value);
    return result;
}

// Zeroes both lock counts and drops all attachments, leaving memory, size and format unchanged.
void CVPixelBuffer::resetForReuse() {
    std::lock_guard<std::mutex> lock(mutex_);
    writeLocks_ = 0;
    readOnlyLocks_ = 0;
    attachments_.clear();
}

std::unique_ptr<CVPixelBuffer> CVPixelBuffer::makeOwned(size_t width, size_t height, OSType format,
                                                        const CVPixelBufferAttributes& attributes,
                                                        bool pixelsWrittenFirst, CVReturn* status) {
    // On failure it sets *status and returns null with nothing allocated; status must not be null.
    PlaneLayout layout;
    if (!layoutFor(format, &layout)) {
        *status = kCVReturnInvalidPixelFormat;
        return nullptr;
    }
    if (!validSize(width, height)) {
        *status = kCVReturnInvalidSize;
        return nullptr;
    }
    const size_t alignment = attributes.bytesPerRowAlignment;
    if (alignment > kCVPixelBufferMaximumBytesPerRowAlignment) {
        *status = kCVReturnInvalidPixelBufferAttributes;
        return nullptr;
    }

    auto buffer = std::make_unique<CVPixelBuffer>(PrivateTag{});
    buffer->format_ = format;
    buffer->width_ = width;
    buffer->height_ = height;
    buffer->planar_ = layout.planar;
    buffer->planeCount_ = layout.count;
    buffer->attributes_ = attributes;

    // Planes follow each other; every plane and every row starts on the alignment.
    size_t offsets[3]{};
    size_t total = 0;
    size_t pixelBytes = 0;
    for (size_t i = 0; i < layout.count; ++i) {
        Plane& p = buffer->planes_[i];
        // Subsampled planes round up: a frame 1281 pixels wide has chroma rows 641 pixels wide.
        p.width = layout.subsampled[i] ? (width + 1) / 2 : width;
        p.height = layout.subsampled[i] ? (height + 1) / 2 : height;
        // Each row is padded to the alignment. Example: a 1281-byte luma row becomes 1344 bytes at
        // alignment 64.
        p.bytesPerRow = roundUp(p.width * layout.bytesPerPixel[i], alignment);
        total = roundUp(total, alignment);
        offsets[i] = total;
        total += p.bytesPerRow * p.height;
        // pixelBytes counts only visible bytes, so it equals total only when there is no row or
        // plane padding.
        pixelBytes += p.width * layout.bytesPerPixel[i] * p.height;
    }
    // Sizes are bounded (16384 x 16384 x 4 plus padding), so none of the above overflows.
    // Memory starts on the alignment when it is a power of two (and at least on 64 bytes).
    const bool powerOfTwo = alignment > 1 && (alignment & (alignment - 1)) == 0;
    // Example: an alignment of 128 gives a 128-aligned block, while 16, 48 or 0 give 64.
    const size_t baseAlignment = powerOfTwo && alignment > 64 ? alignment : 64;
    // std::aligned_alloc requires the size to be a multiple of the alignment, hence the rounding.
    const size_t allocSize = roundUp(total, baseAlignment);
    buffer->owned_.reset(static_cast<uint8_t*>(std::aligned_alloc(baseAlignment, allocSize)));
    if (!buffer->owned_) {
        *status = kCVReturnAllocationFailed;
        return nullptr;
    }
    // Zeroing touches every page: at 720p, milliseconds of page faults on the thread that asked,
    // where a producer's first write would take them in its own bands.
    if (!pixelsWrittenFirst || pixelBytes != total) std::memset(buffer->owned_.get(), 0, allocSize);
    for (size_t i = 0; i < layout.count; ++i) buffer->planes_[i].base = buffer->owned_.get() + offsets[i];
    buffer->dataSize_ = total;
    *status = kCVReturnSuccess;
    return buffer;
}

CVReturn CVPixelBuffer::create(size_t width, size_t height, OSType format, const CVPixelBufferAttributes* attributes,
                               CVPixelBufferRef* out) {
    if (!out) return kCVReturnInvalidArgument;
    *out = nullptr;
    CVReturn status = kCVReturnSuccess;
    auto buffer =
        makeOwned(width, height, format, attributes ? *attributes : CVPixelBufferAttributes{}, false, &status);
    if (!buffer) return status;
    *out = CVPixelBufferRef(std::move(buffer));
    return kCVReturnSuccess;
}

CVReturn CVPixelBuffer::createWithBytes(size_t width, size_t height, OSType format, void* baseAddress,
                                        size_t bytesPerRow, CVPixelBufferReleaseBytesCallback release,
                                        const CVPixelBufferAttributes* attributes, CVPixelBufferRef* out) {
    if (!out) return kCVReturnInvalidArgument;
    *out = nullptr;
    PlaneLayout layout;
    if (!layoutFor(format, &layout) || layout.planar) return kCVReturnInvalidPixelFormat;
    if (!validSize(width, height)) return kCVReturnInvalidSize;
    // bytesPerRow must cover the visible row: at least 4 x width for the 4-byte formats, the only
    // non-planar ones.
    if (!baseAddress || bytesPerRow < width * layout.bytesPerPixel[0]) return kCVReturnInvalidArgument;

    auto buffer = std::make_unique<CVPixelBuffer>(PrivateTag{});
    buffer->format_ = format;
    buffer->width_ = width;
    buffer->height_ = height;
    buffer->planar_ = false;
    buffer->planeCount_ = 1;
    buffer->planes_[0] = {width, height, bytesPerRow, static_cast<uint8_t*>(baseAddress)};
    buffer->dataSize_ = bytesPerRow * height;
    if (attributes) buffer->attributes_ = *attributes;
    // The callback receives the same base address and runs from the destructor.
    if (release) buffer->release_ = [release = std::move(release), baseAddress] { release(baseAddress); };
    *out = CVPixelBufferRef(std::move(buffer));
    return kCVReturnSuccess;
}

CVReturn CVPixelBuffer::createWithPlanarBytes(size_t width, size_t height, OSType format, size_t numberOfPlanes,
                                              void* const planeBaseAddress[], const size_t planeBytesPerRow[],
                                              CVPixelBufferReleasePlanarBytesCallback release,
                                              const CVPixelBufferAttributes* attributes, CVPixelBufferRef* out) {
    if (!out) return kCVReturnInvalidArgument;
    *out = nullptr;
    PlaneLayout layout;
    if (!layoutFor(format, &layout) || !layout.planar) return kCVReturnInvalidPixelFormat;
    if (!validSize(width, height)) return kCVReturnInvalidSize;
    if (numberOfPlanes != layout.count || !planeBaseAddress || !planeBytesPerRow) return kCVReturnInvalidArgument;

    auto buffer = std::make_unique<CVPixelBuffer>(PrivateTag{});
    buffer->format_ = format;
    buffer->width_ = width;
    buffer->height_ = height;
    buffer->planar_ = true;
    buffer->planeCount_ = layout.count;
    std::vector<void*> addresses;
    for (size_t i = 0; i < layout.count; ++i) {
        Plane& p = buffer->planes_[i];
        p.width = layout.subsampled[i] ? (width + 1) / 2 : width;
        p.height = layout.subsampled[i] ? (height + 1) / 2 : height;
        p.bytesPerRow = planeBytesPerRow[i];
        p.base = static_cast<uint8_t*>(planeBaseAddress[i]);
        // A failed plane returns before release_ is set, so on any error the callback is not run
        // and the caller keeps its memory.
        if (!p.base || p.bytesPerRow < p.width * layout.bytesPerPixel[i]) return kCVReturnInvalidArgument;
        // dataSize sums stride times height for each plane; planes stay wherever the caller put
        // them.
        buffer->dataSize_ += p.bytesPerRow * p.height;
        addresses.push_back(planeBaseAddress[i]);
    }
    if (attributes) buffer->attributes_ = *attributes;
    if (release)
        buffer->release_ = [release = std::move(release), addresses = std::move(addresses)] { release(addresses); };
    *out = CVPixelBufferRef(std::move(buffer));
    return kCVReturnSuccess;
}

void CVBufferPropagateAttachments(const CVBufferRef& sourceBuffer, const CVBufferRef& destinationBuffer) {
    // Null arguments or the same buffer on both sides make this a no-op.
    if (!sourceBuffer || !destinationBuffer || sourceBuffer == destinationBuffer) return;
    // Only ShouldPropagate attachments are copied. They replace destination entries with the same
    // key, and other destination attachments remain.
    for (auto& [key, value] : sourceBuffer->attachments(kCVAttachmentMode_ShouldPropagate))
        destinationBuffer->setAttachment(key, value, kCVAttachmentMode_ShouldPropagate);
}
