#include "Video/VideoCaptureA/TRVVideoCapture/TRVVideoInput/TRVVideoInputYUVConverter.h"

#include <libyuv.h>

#include <chrono>

CVPixelBufferRef TRVVideoInputYUVConverter::i420FrameToPixelBuffer(const std::vector<uint8_t>& frame, int64_t width,
                                                                   int64_t height) {
    if (width <= 0 || height <= 0 || static_cast<size_t>(width) > kCVPixelBufferMaximumDimension ||
        static_cast<size_t>(height) > kCVPixelBufferMaximumDimension)
        return nullptr;
    const size_t w = static_cast<size_t>(width);
    const size_t h = static_cast<size_t>(height);
    const size_t cw = (w + 1) / 2;
    const size_t ch = (h + 1) / 2;
    if (frame.size() < w * h + 2 * cw * ch) return nullptr;

    CVPixelBufferAttributes attributes;
    attributes.ioSurfaceBacked = true;
    CVPixelBufferRef pixelBuffer;
    if (CVPixelBufferCreate(w, h, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, &attributes, &pixelBuffer) !=
        kCVReturnSuccess)
        return nullptr;
    if (CVPixelBufferLockBaseAddress(pixelBuffer, 0) != kCVReturnSuccess) return nullptr;
    const uint8_t* y = frame.data();
    const uint8_t* u = y + w * h;
    const uint8_t* v = u + cw * ch;
    const int result = libyuv::I420ToNV12(
        y, static_cast<int>(w), u, static_cast<int>(cw), v, static_cast<int>(cw),
        static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pixelBuffer, 0)),
        static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(pixelBuffer, 0)),
        static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pixelBuffer, 1)),
        static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(pixelBuffer, 1)), static_cast<int>(w),
        static_cast<int>(h));
    CVPixelBufferUnlockBaseAddress(pixelBuffer, 0);
    return result == 0 ? pixelBuffer : nullptr;
}

CMSampleBufferRef TRVVideoInputYUVConverter::pixelBufferToSampleBuffer(CVPixelBufferRef pixelBuffer) {
    if (!pixelBuffer) return nullptr;
    CMVideoFormatDescriptionRef description;
    if (CMVideoFormatDescriptionCreateForImageBuffer(pixelBuffer, &description) != noErr) return nullptr;
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    CMSampleTimingInfo timing;
    timing.presentationTimeStamp = CMTimeMakeWithSeconds(now, 1000000000);
    timing.duration = timing.presentationTimeStamp;
    timing.decodeTimeStamp = kCMTimeInvalid;
    CMSampleBufferRef sample;
    if (CMSampleBufferCreateReadyWithImageBuffer(std::move(pixelBuffer), description, &timing, &sample) != noErr)
        return nullptr;
    return sample;
}
