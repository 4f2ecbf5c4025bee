/*
 * Turns a captured sample buffer into an I420 frame in fixed stages: copy out of the locked pixel
 * buffer, centred crop to the ratio, scale, then rotate. Each stage writes into a newly allocated
 * frame, and any failed allocation or conversion makes the whole call return null. The reverse
 * path packs an I420 frame into an NV12 pixel buffer and wraps that in a sample buffer. The deep
 * copy chains both paths and keeps the source's timing. A wall-clock helper in milliseconds comes
 * last.
 */
#include "TRVAVCoder/TRVVideoCoder/TRVYUVConverter.h"

#include <sys/time.h>

#include <libyuv.h>

#include "TRVBasicModuleFramework/TRVLogger.h"
#include "TRVBasicModuleFramework/TRVPixelBufferYUV.h"

namespace {

using TRVPixelBufferYUV::I420Planes;

// libyuv takes its strides as int, so the plane stride is narrowed here.
int stride(const std::shared_ptr<TRVI420Frame>& frame, uint32_t plane) {
    return static_cast<int>(frame->strideOfPlane(plane));
}

I420Planes planesOf(const std::shared_ptr<TRVI420Frame>& frame) {
    return I420Planes{frame->dataOfPlane(0), stride(frame, 0), frame->dataOfPlane(1),
                      stride(frame, 1), frame->dataOfPlane(2), stride(frame, 2)};
}

// The captured picture as I420 of its own size.
std::shared_ptr<TRVI420Frame> toI420(const CVPixelBufferRef& image) {
    // The frame is allocated before the size check, so a zero width or height still yields null.
    const CMVideoDimensions size = TRVPixelBufferYUV::pictureSize(image);
    auto frame = TRVI420Frame::initWithWidth(size.width, size.height);
    if (!frame || size.width == 0 || size.height == 0) return nullptr;
    return TRVPixelBufferYUV::toI420(image, planesOf(frame)) == 0 ? frame : nullptr;
}

// Rounds an odd value up to the next even one (3 gives 4, 4 stays 4).
int evenUp(int value) { return value + (value & 1); }

}  // namespace

std::shared_ptr<TRVI420Frame> TRVYUVConverter::pixelBufferToI420(const CMSampleBufferRef& sampleBuffer, float crop,
                                                                float scale, uint8_t orientation) {
    CVImageBufferRef image = CMSampleBufferGetImageBuffer(sampleBuffer);
    if (!image) return nullptr;
    // The read lock lasts until the function returns. Only toI420 reads the locked pixels; every
    // later stage works on the I420 copy.
    TRVPixelBufferYUV::ReadLock lock(image);
    if (!lock.locked()) return nullptr;
    std::shared_ptr<TRVI420Frame> frame = toI420(image);
    if (!frame) return nullptr;

    const CMVideoDimensions size{frame->width(), frame->height()};
    const CMVideoDimensions out = outputVideoDimens(size, crop);
    if (out.width != size.width || out.height != size.height) {
        // Keep the centred window (offsets on even pixels so chroma stays aligned).
        auto cropped = TRVI420Frame::initWithWidth(out.width, out.height);
        if (!cropped || out.width <= 0 || out.height <= 0) return nullptr;
        // For example, 1920x1080 cut to 1440x1080 gives left = 480 / 2 = 240 and top = 0. An odd
        // half such as 1 is pushed up to 2.
        const int left = evenUp((size.width - out.width) / 2);
        const int top = evenUp((size.height - out.height) / 2);
        // This rejects any window that would run past the source edge, as an output larger than
        // the source would.
        if (left + out.width > size.width || top + out.height > size.height) return nullptr;
        // Reads the source's whole contiguous I420 buffer and copies out the out.width by
        // out.height window that starts at (left, top).
        const int r = libyuv::ConvertToI420(frame->data(), static_cast<size_t>(frame->i420DataLength()),
                                            cropped->dataOfPlane(0), stride(cropped, 0), cropped->dataOfPlane(1),
                                            stride(cropped, 1), cropped->dataOfPlane(2), stride(cropped, 2), left,
                                            top, size.width, size.height, out.width, out.height, libyuv::kRotate0,
                                            libyuv::FOURCC_I420);
        if (r != 0) return nullptr;
        frame = std::move(cropped);
    }

    if (scale != 1.0f) {
        // The product is truncated: 1280x720 at 0.5 gives 640x360, and 1281 at 0.3 gives 384. A
        // result of zero or below is rejected.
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
        // Quarter turns swap the sides, so 640x360 at 90 degrees needs a 360x640 target.
        const bool swap = degrees == 90 || degrees == 270;
        auto rotated = TRVI420Frame::initWithWidth(swap ? frame->height() : frame->width(),
                                                   swap ? frame->width() : frame->height());
        if (!rotated) return nullptr;
        // libyuv's RotationMode values are the degree counts themselves, so the cast picks
        // kRotate90, kRotate180 or kRotate270.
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
    return TRVPixelBufferYUV::cropToRatio(size, crop);
}

// Orientations 1, 2 and 3 map to 90, 180 and 270 degrees; every other value means no rotation.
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
    const I420Planes planes = planesOf(frame);
    // Only the pixel buffer of the NV12 result is kept.
    return TRVPixelBufferYUV::nv12FromI420({planes.y, planes.strideY, planes.u, planes.strideU, planes.v, planes.strideV},
                                           frame->width(), frame->height())
        .buffer;
}

CMSampleBufferRef TRVYUVConverter::pixelBufferToSampleBuffer(CVPixelBufferRef pixelBuffer) {
    if (!pixelBuffer) return nullptr;
    CMSampleBufferRef sample;
    // The new sample is stamped with the current wall-clock time, not the capture time.
    if (TRVPixelBufferYUV::sampleBufferAtWallClock(std::move(pixelBuffer), &sample) != noErr) return nullptr;
    return sample;
}

CMSampleBufferRef TRVYUVConverter::sampleBufferDeepCopyToNV12(const CMSampleBufferRef& sampleBuffer) {
    // Round-trips through I420 with scale 1 and orientation 0, giving a fresh NV12 buffer that
    // shares no pixels with the source.
    CVPixelBufferRef copy = i420FrameToPixelBuffer(pixelBufferToI420(sampleBuffer, 0.0f, 1.0f, 0));
    if (!copy) return nullptr;
    CMSampleTimingInfo timing = kCMTimingInfoInvalid;
    // Only the first sample's timing is read, and it is copied onto the new sample.
    CMSampleBufferGetSampleTimingInfo(sampleBuffer, 0, &timing);
    CMSampleBufferRef sample;
    if (TRVPixelBufferYUV::readySampleBuffer(std::move(copy), timing, &sample) != noErr) return nullptr;
    return sample;
}

// Milliseconds since the Unix epoch, with microseconds truncated: 12 s and 345678 µs give 12345.
uint64_t TRVGetCurrentTime() {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    return static_cast<uint64_t>(now.tv_sec) * 1000ULL + static_cast<uint64_t>(now.tv_usec) / 1000ULL;
}
