/*
 * Holds two pixel-buffer helpers. One wraps a pixel buffer in a ready sample buffer with the given
 * timing. The other makes a separate copy of a buffer with the same size and format, row by row
 * for each plane.
 */
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUVideoUtil.h"

#include <algorithm>
#include <cstring>

#include "TRVBasicModuleFramework/TRVPixelBufferYUV.h"

void CreateSampleBuffer(const CVPixelBufferRef& pixelBuffer, CMSampleBufferRef* sampleBufferOut,
                        CMSampleTimingInfo timing) {
    // On a null out-pointer or a failure, *sampleBufferOut is left untouched, so the caller must
    // start it null and check it afterwards.
    if (!sampleBufferOut) return;
    CMSampleBufferRef sample;
    if (TRVPixelBufferYUV::readySampleBuffer(pixelBuffer, timing, &sample) != noErr) return;
    *sampleBufferOut = std::move(sample);
}

CVPixelBufferRef TRVGPUVideoUtil::deepCopyPixelBuffer(const CVPixelBufferRef& source) {
    if (!source) return nullptr;
    CVPixelBufferRef copy;
    if (CVPixelBufferCreate(CVPixelBufferGetWidth(source), CVPixelBufferGetHeight(source),
                            CVPixelBufferGetPixelFormatType(source), nullptr, &copy) != kCVReturnSuccess) {
        return nullptr;
    }
    if (CVPixelBufferLockBaseAddress(source, kCVPixelBufferLock_ReadOnly) != kCVReturnSuccess) return nullptr;
    CVPixelBufferLockBaseAddress(copy, 0);
    // A non-planar buffer reports zero planes, so max gives one pass over the whole buffer;
    // bi-planar YUV gives two, each at its own plane height.
    const size_t planes = std::max<size_t>(1, CVPixelBufferGetPlaneCount(source));
    for (size_t plane = 0; plane < planes; ++plane) {
        const bool planar = CVPixelBufferIsPlanar(source);
        const auto* from = static_cast<const uint8_t*>(planar ? CVPixelBufferGetBaseAddressOfPlane(source, plane)
                                                              : CVPixelBufferGetBaseAddress(source));
        auto* to = static_cast<uint8_t*>(planar ? CVPixelBufferGetBaseAddressOfPlane(copy, plane)
                                                : CVPixelBufferGetBaseAddress(copy));
        const size_t fromStride = planar ? CVPixelBufferGetBytesPerRowOfPlane(source, plane)
                                         : CVPixelBufferGetBytesPerRow(source);
        const size_t toStride = planar ? CVPixelBufferGetBytesPerRowOfPlane(copy, plane) : CVPixelBufferGetBytesPerRow(copy);
        const size_t rows = planar ? CVPixelBufferGetHeightOfPlane(source, plane) : CVPixelBufferGetHeight(source);
        // A plane without a base address is skipped and left as it was created.
        if (!from || !to) continue;
        // The two strides may differ in padding, so each row copies the smaller of them. For
        // example, a 5184-byte source row into a 5120-byte copy row copies 5120 bytes and stays
        // within both buffers.
        const size_t rowBytes = std::min(fromStride, toStride);
        for (size_t row = 0; row < rows; ++row) std::memcpy(to + row * toStride, from + row * fromStride, rowBytes);
    }
    CVPixelBufferUnlockBaseAddress(copy, 0);
    CVPixelBufferUnlockBaseAddress(source, kCVPixelBufferLock_ReadOnly);
    return copy;
}
