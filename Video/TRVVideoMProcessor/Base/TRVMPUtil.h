#pragma once
// Geometry rules of the processing module: the centred crop that the scale mode asks for and the
// placement of a watermark in the processed picture, plus the sample-buffer wrapper.
//
// Picture coordinates: pixels of the processed (cropped) picture, origin at its top-left corner,
// y downward.

#include <cstdint>
#include <memory>

#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/CoreMedia/CMSampleBuffer.h"
#include "Platform/CoreMedia/CMTime.h"
#include "Platform/CoreVideo/CVPixelBuffer.h"

class TRVPixelBuffer;
class TRVVideoMProcessorParam;
class TRVVideoRenderFrame;

class TRVMPUtil {
public:
    // The centred crop of a W x H picture for the parameter object's scale mode and orientation;
    // width and height are even (rounded down), the origin rounded half away from zero.
    static CGRect cropRegionWithVideoModuleParaCtx(const TRVVideoMProcessorParam& param, CGSize size);

    // Whether a crop rectangle can be cut from a W x H 4:2:0 or RGB picture: every number finite,
    // width and height at least 2 and even, the rectangle inside the picture.
    static bool isUsableCropRegion(CGRect region, CGSize size);

    // Where a mark of rect.size (already the texture size for every code but 0) goes in a picture
    // of frameSize: code 1 (and any unknown code) top-left, 2 bottom-left, 3 top-right,
    // 4 bottom-right, 5 centred, 0 top-left with the caller's size. The origin is clamped to be
    // non-negative and, where the mark is smaller than the picture, to keep it inside.
    static CGRect videoWaterMarkLocation(int64_t location, CGRect rect, CGSize frameSize);

    // Whether a watermark rectangle from outside is usable: every number finite, the size not
    // negative and no number beyond the largest picture side in magnitude.
    static bool isUsableWaterMarkRect(CGRect rect);

    // The frame's own buffer when the encode picture would show it unchanged, whatever its
    // format: the whole picture, upright, unflipped, and no encode mirror or watermark on. Null
    // when something must be drawn into the encode picture.
    static CVPixelBufferRef encodeUndrawnBuffer(const TRVVideoRenderFrame& frame);
    // The frame's buffer, seen through its crop rectangle, when the encode picture would show
    // that rectangle unchanged at its own size: a bi-planar or BGRA picture, upright, unflipped,
    // no encode mirror or watermark on, and the rectangle of the encode picture's size. Null
    // otherwise (the whole picture included: encodeUndrawnBuffer serves it).
    static std::shared_ptr<TRVPixelBuffer> encodeCroppedBuffer(const TRVVideoRenderFrame& frame, CGSize encodeSize);
    // The undrawn buffer when it is bi-planar 4:2:0, which the encoder takes as it is. Both back
    // ends hand such a buffer on instead of drawing it.
    static CVPixelBufferRef encodePassThroughBuffer(const TRVVideoRenderFrame& frame);

    // A ready sample buffer over the pixel buffer (whose reference it consumes) with duration and
    // presentation time = frameTime and no decode time; null on failure, without a message.
    static CMSampleBufferRef pixelBufferToSampleBuffer(CVPixelBufferRef pixelBuffer, CMTime frameTime);
};
