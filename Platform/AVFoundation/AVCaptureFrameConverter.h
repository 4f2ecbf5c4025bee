#pragma once
// Turns a camera picture into the pixel buffer a video data output delivers: the device's zoom
// as a centred crop, then the centred crop that fills the delivered size's aspect (never a
// stretch), scaled to that size, in the output's pixel format ("420v", "420f" or "BGRA") and the
// range that format declares (at the camera's own size too), turned and mirrored as asked.
// Buffers come from a pool that follows the size and format. Internal to the capture stand-in;
// used by one thread at a time.

#include <cstdint>
#include <vector>

#include "Platform/AVFoundation/BilinearPlaneScaler.h"
#include "Platform/AVFoundation/YUVRangeConverter.h"
#include "Platform/CoreVideo/CVPixelBufferPool.h"

struct AVFrame;
struct SwsContext;

class AVCaptureFrameConverter {
public:
    struct Request {
        int width = 0;   // the active format's size (landscape, as the camera delivers it)
        int height = 0;
        OSType pixelFormat = 0;
        double zoomFactor = 1.0;
        int rotation = 0;  // clockwise degrees: 0, 90, 180 or 270
        bool mirrored = false;
        // The delivered size; 0: the active format's size, width and height exchanged when the
        // rotation is 90 or 270.
        int outputWidth = 0;
        int outputHeight = 0;
    };

    AVCaptureFrameConverter() = default;
    ~AVCaptureFrameConverter();
    AVCaptureFrameConverter(const AVCaptureFrameConverter&) = delete;
    AVCaptureFrameConverter& operator=(const AVCaptureFrameConverter&) = delete;

    // Null when the picture cannot be converted (an unknown pixel format, no memory).
    CVPixelBufferRef convert(const AVFrame* picture, const Request& request);

private:
    struct Rect {
        int x, y, width, height;
    };
    static Rect cropFor(const AVFrame* picture, const Request& request, int width, int height);
    // Full range by the picture's tag or its ("J") format.
    static bool isFullRange(const AVFrame* picture);
    CVPixelBufferRef makeBuffer(int width, int height, OSType format);
    // Scales the picture, cropped for zoom and aspect, to width x height.
    bool scale(const AVFrame* picture, const Request& request, int width, int height, uint8_t* const planes[],
               const int strides[]);
    // The same for a yuv420p / yuvj420p picture to an NV12 (nv12) or I420 target, on libyuv.
    bool scaleYUV420(const AVFrame* picture, const Rect& crop, bool targetFull, int width, int height, bool nv12,
                     uint8_t* const planes[], const int strides[]);

    // The prepared range change over width x height planes: NV12, or I420 (three planes).
    void mapRange(uint8_t* const planes[], const int strides[], int width, int height, bool nv12) const;

    SwsContext* sws_ = nullptr;
    AVFrame* cropped_ = nullptr;
    CVPixelBufferPoolRef pool_;
    int poolWidth_ = 0;
    int poolHeight_ = 0;
    OSType poolFormat_ = 0;
    std::vector<uint8_t> scratch_;   // the upright picture before turning
    std::vector<uint8_t> scratch2_;  // the turned picture before mirroring
    std::vector<uint8_t> rangeScratch_;   // the crop in the target's range, when that is smaller
    std::vector<uint8_t> chromaScratch_;  // scaled U and V before interleaving
    YUVRangeConverter range_;
    BilinearPlaneScaler lumaScaler_, chromaScaler_;
};
