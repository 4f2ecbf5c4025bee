#include "TRVAVCoder/TRVVideoCoder/TRVYUVConverter.h"

#include <sys/time.h>

#include <cmath>

#include <libyuv.h>

#include "TRVBasicModuleFramework/TRVLogger.h"

namespace {

// Holds a read-only lock on a pixel buffer for a scope.
class ReadLock {
public:
    explicit ReadLock(CVPixelBufferRef buffer) : buffer_(std::move(buffer)) {
        locked_ = CVPixelBufferLockBaseAddress(buffer_, kCVPixelBufferLock_ReadOnly) == kCVReturnSuccess;
    }
    ~ReadLock() {
        if (locked_) CVPixelBufferUnlockBaseAddress(buffer_, kCVPixelBufferLock_ReadOnly);
    }
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;
    bool locked() const { return locked_; }

private:
    CVPixelBufferRef buffer_;
    bool locked_ = false;
};

int stride(const std::shared_ptr<TRVI420Frame>& frame, uint32_t plane) {
    return static_cast<int>(frame->strideOfPlane(plane));
}

// The captured picture as I420 of its own size.
std::shared_ptr<TRVI420Frame> toI420(const CVPixelBufferRef& image) {
    const OSType format = CVPixelBufferGetPixelFormatType(image);
    const bool planar = CVPixelBufferIsPlanar(image);
    const int width = static_cast<int>(planar ? CVPixelBufferGetWidthOfPlane(image, 0) : CVPixelBufferGetWidth(image));
    const int height =
        static_cast<int>(planar ? CVPixelBufferGetHeightOfPlane(image, 0) : CVPixelBufferGetHeight(image));
    auto frame = TRVI420Frame::initWithWidth(width, height);
    if (!frame || width == 0 || height == 0) return nullptr;
    int result = -1;
    if (format == kCVPixelFormatType_32BGRA) {
        // B, G, R, A in memory is libyuv's little-endian "ARGB".
        const auto* base = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(image));
        if (base)
            result = libyuv::ARGBToI420(base, static_cast<int>(CVPixelBufferGetBytesPerRow(image)), frame->dataOfPlane(0),
                                        stride(frame, 0), frame->dataOfPlane(1), stride(frame, 1),
                                        frame->dataOfPlane(2), stride(frame, 2), width, height);
    } else if (format == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange ||
               format == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange) {
        const auto* y = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(image, 0));
        const auto* uv = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(image, 1));
        if (y && uv)
            result = libyuv::NV12ToI420(y, static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(image, 0)), uv,
                                        static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(image, 1)),
                                        frame->dataOfPlane(0), stride(frame, 0), frame->dataOfPlane(1),
                                        stride(frame, 1), frame->dataOfPlane(2), stride(frame, 2), width, height);
    }
    return result == 0 ? frame : nullptr;
}

int evenUp(int value) { return value + (value & 1); }

}  // namespace

std::shared_ptr<TRVI420Frame> TRVYUVConverter::pixelBufferToI420(const CMSampleBufferRef& sampleBuffer, float crop,
                                                                float scale, uint8_t orientation) {
    CVImageBufferRef image = CMSampleBufferGetImageBuffer(sampleBuffer);
    if (!image) return nullptr;
    ReadLock lock(image);
    if (!lock.locked()) return nullptr;
    std::shared_ptr<TRVI420Frame> frame = toI420(image);
    if (!frame) return nullptr;

    const CMVideoDimensions size{frame->width(), frame->height()};
    const CMVideoDimensions out = outputVideoDimens(size, crop);
    if (out.width != size.width || out.height != size.height) {
        // Keep the centred window (offsets on even pixels so chroma stays aligned).
        auto cropped = TRVI420Frame::initWithWidth(out.width, out.height);
        if (!cropped || out.width <= 0 || out.height <= 0) return nullptr;
        const int left = evenUp((size.width - out.width) / 2);
        const int top = evenUp((size.height - out.height) / 2);
        if (left + out.width > size.width || top + out.height > size.height) return nullptr;
        const int r = libyuv::ConvertToI420(frame->data(), static_cast<size_t>(frame->i420DataLength()),
                                            cropped->dataOfPlane(0), stride(cropped, 0), cropped->dataOfPlane(1),
                                            stride(cropped, 1), cropped->dataOfPlane(2), stride(cropped, 2), left,
                                            top, size.width, size.height, out.width, out.height, libyuv::kRotate0,
                                            libyuv::FOURCC_I420);
        if (r != 0) return nullptr;
        frame = std::move(cropped);
    }

    if (scale != 1.0f) {
        const int w = static_cast<int>(static_cast<float>(frame->width()) * scale);
        const int h = static_cast<int>(static_cast<float>(frame->height()) * scale);
        auto scaled = TRVI420Frame::initWithWidth(w, h);
        if (!scaled || w <= 0 || h <= 0) return nullptr;
        const int r = libyuv::I420Scale(frame->dataOfPlane(0), stride(frame, 0), frame->dataOfPlane(1), stride(frame, 1),
                                        frame->dataOfPlane(2), stride(frame, 2), frame->width(), frame->height(),
                                        scaled->dataOfPlane(0), stride(scaled, 0), scaled->dataOfPlane(1),
                                        stride(scaled, 1), scaled->dataOfPlane(2), stride(scaled, 2), w, h,
                                        libyuv::kFilterBilinear);
        if (r != 0) return nullptr;
        frame = std::move(scaled);
    }

    const int degrees = rotateMode(orientation);
    if (degrees != 0) {
        const bool swap = degrees == 90 || degrees == 270;
        auto rotated = TRVI420Frame::initWithWidth(swap ? frame->height() : frame->width(),
                                                   swap ? frame->width() : frame->height());
        if (!rotated) return nullptr;
        const int r = libyuv::I420Rotate(frame->dataOfPlane(0), stride(frame, 0), frame->dataOfPlane(1),
                                         stride(frame, 1), frame->dataOfPlane(2), stride(frame, 2),
                                         rotated->dataOfPlane(0), stride(rotated, 0), rotated->dataOfPlane(1),
                                         stride(rotated, 1), rotated->dataOfPlane(2), stride(rotated, 2),
                                         frame->width(), frame->height(), static_cast<libyuv::RotationMode>(degrees));
        if (r != 0) return nullptr;
        frame = std::move(rotated);
    }
    return frame;
}

CMVideoDimensions TRVYUVConverter::outputVideoDimens(CMVideoDimensions size, float crop) {
    if (!(crop > 0.0f && crop <= 1.0f)) return size;
    int32_t width = size.width;
    int32_t height = size.height;
    if (width <= height) {
        if (static_cast<float>(height) * crop > static_cast<float>(width)) {
            height = static_cast<int32_t>(static_cast<float>(width) / crop);
        } else {
            width = static_cast<int32_t>(static_cast<float>(height) * crop);
        }
    } else {
        if (static_cast<float>(width) * crop > static_cast<float>(height)) {
            width = static_cast<int32_t>(static_cast<float>(height) / crop);
        } else {
            height = static_cast<int32_t>(static_cast<float>(width) * crop);
        }
    }
    return CMVideoDimensions{width - width % 2, height - height % 2};
}

int TRVYUVConverter::rotateMode(uint8_t orientation) {
    switch (orientation) {
        case 1:
            return 90;
        case 2:
            return 180;
        case 3:
            return 270;
        default:
            return 0;
    }
}

CVPixelBufferRef TRVYUVConverter::i420FrameToPixelBuffer(const std::shared_ptr<TRVI420Frame>& frame) {
    if (!frame || frame->width() <= 0 || frame->height() <= 0) return nullptr;
    CVPixelBufferAttributes attributes;
    attributes.ioSurfaceBacked = true;
    CVPixelBufferRef buffer;
    if (CVPixelBufferCreate(static_cast<size_t>(frame->width()), static_cast<size_t>(frame->height()),
                            kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, &attributes, &buffer) != kCVReturnSuccess)
        return nullptr;
    if (CVPixelBufferLockBaseAddress(buffer, 0) != kCVReturnSuccess) return nullptr;
    const int r = libyuv::I420ToNV12(
        frame->dataOfPlane(0), stride(frame, 0), frame->dataOfPlane(1), stride(frame, 1), frame->dataOfPlane(2),
        stride(frame, 2), static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0)),
        static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(buffer, 0)),
        static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1)),
        static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(buffer, 1)), frame->width(), frame->height());
    CVPixelBufferUnlockBaseAddress(buffer, 0);
    return r == 0 ? buffer : nullptr;
}

CMSampleBufferRef TRVYUVConverter::pixelBufferToSampleBuffer(CVPixelBufferRef pixelBuffer) {
    if (!pixelBuffer) return nullptr;
    CMVideoFormatDescriptionRef description;
    if (CMVideoFormatDescriptionCreateForImageBuffer(pixelBuffer, &description) != noErr) return nullptr;
    struct timeval now {};
    gettimeofday(&now, nullptr);
    const int64_t nanoseconds = static_cast<int64_t>(now.tv_sec) * 1000000000LL + static_cast<int64_t>(now.tv_usec) * 1000LL;
    CMSampleTimingInfo timing;
    timing.presentationTimeStamp = CMTimeMake(nanoseconds, 1000000000);
    timing.duration = timing.presentationTimeStamp;
    timing.decodeTimeStamp = kCMTimeInvalid;
    CMSampleBufferRef sample;
    if (CMSampleBufferCreateReadyWithImageBuffer(std::move(pixelBuffer), description, &timing, &sample) != noErr)
        return nullptr;
    return sample;
}

CMSampleBufferRef TRVYUVConverter::sampleBufferDeepCopyToNV12(const CMSampleBufferRef& sampleBuffer) {
    CVPixelBufferRef copy = i420FrameToPixelBuffer(pixelBufferToI420(sampleBuffer, 0.0f, 1.0f, 0));
    if (!copy) return nullptr;
    CMVideoFormatDescriptionRef description;
    if (CMVideoFormatDescriptionCreateForImageBuffer(copy, &description) != noErr) return nullptr;
    CMSampleTimingInfo timing = kCMTimingInfoInvalid;
    CMSampleBufferGetSampleTimingInfo(sampleBuffer, 0, &timing);
    CMSampleBufferRef sample;
    if (CMSampleBufferCreateReadyWithImageBuffer(std::move(copy), description, &timing, &sample) != noErr)
        return nullptr;
    return sample;
}

uint64_t TRVGetCurrentTime() {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    return static_cast<uint64_t>(now.tv_sec) * 1000ULL + static_cast<uint64_t>(now.tv_usec) / 1000ULL;
}
