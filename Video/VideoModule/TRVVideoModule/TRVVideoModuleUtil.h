#pragma once
// Class-level helpers of the video module: the quality size table and the search for the
// smallest quality level that covers a picture size.

#include <cstdint>
#include <memory>
#include <string>

#include "Platform/CoreGraphics/CGGeometry.h"

#include "Platform/CoreMedia/CMSampleBuffer.h"

class TRVVideoModuleParaCtx;
class UIImage;
class TRVVideoParaCtx;
class TRVVideoPreProcessorParaCtx;

class TRVVideoModuleUtil {
public:
    TRVVideoModuleUtil() = delete;

    // Size of a module quality level; orientations 0 and 1 are portrait (width and height
    // exchanged), every other value landscape. Levels outside 1 to 6 give 192x144.
    static CGSize videoStreamingQualityConvertSize(int64_t quality, int64_t orientation);
    // Pixel count of a level (27648 for levels outside 1 to 6).
    static int64_t videoSize(int64_t quality);
    // Smallest level whose pixel count and oriented size cover width x height in the context's
    // orientation (portrait without a context); 0 when no level does.
    static int64_t resetVideoStreamingQuality(int64_t width, int64_t height, const TRVVideoModuleParaCtx* videoCtx);

    // A new capture context from the capture defaults with the module context's capture fields
    // (frame rate, orientation, output mode, quality, capture mode, position, flash, zoom gesture,
    // the two front mirrors, zoom factor, the three focus flags, screen capture, crop rectangle).
    // Defined with the video module (trv_videomodule).
    static std::shared_ptr<TRVVideoParaCtx> moduleToVideoCaptureParaCtx(const TRVVideoModuleParaCtx* videoCtx);
    // A new filter-stage context (all zero) with the module context's filter type, watermark
    // flag, scale mode, quality, orientation, position, the two front mirrors and the explicit
    // encode size; its pixel mode is always 1. Defined with the video module (trv_videomodule).
    static std::shared_ptr<TRVVideoPreProcessorParaCtx> moduleToVideoPreProcessorParaCtx(
        const TRVVideoModuleParaCtx* videoCtx);

    // Defined with the video module (trv_videomodule) as well:
    // An upright image of an NV12 or BGRA pixel buffer (null for other formats).
    static std::shared_ptr<UIImage> imageFromPixelBuffer(const CVPixelBufferRef& pixelBuffer);
    static std::shared_ptr<UIImage> snapshotFromLocalVideoWithBuffer(const CMSampleBufferRef& sampleBuffer);
    // The hardware model identifier (the device's model setting here).
    static std::string deviceMode();
    // False only on "iPhone7,2" with system 8.4.
    static bool processRGBRenderIsAvailable();
};
