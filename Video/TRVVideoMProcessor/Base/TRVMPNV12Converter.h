#pragma once
// Makes the encode picture on the CPU where nothing is drawn into it, without uploading the
// picture and reading it back: a BGRA picture becomes the bi-planar full-range picture the
// encoder takes (the same BT.601 full-range matrix and 2 x 2 chroma mean as the OpenGL ES
// read-back); a picture seen through a crop rectangle gives the rectangle at its own size (a
// bi-planar one copied, keeping its range). Buffers come from its own pool.

#include <cstdint>

#include "Platform/CoreVideo/CVPixelBufferPool.h"

class TRVPixelBuffer;

class TRVMPNV12Converter {
public:
    // At most this many converted pictures are out with receivers at once.
    static constexpr size_t kMaximumPixelBuffers = 8;

    // True for the formats convert takes.
    static bool converts(OSType format) { return format == kCVPixelFormatType_32BGRA; }

    // The converted picture, or null for another format, an empty picture or when every buffer
    // is still held by a receiver (the frame is then dropped, never drawn over a held one).
    CVPixelBufferRef convert(const CVPixelBufferRef& picture);

    // The crop rectangle (its stored, even origin), unscaled: of a bi-planar picture copied in
    // its own range, of a BGRA one converted as convert does. Null for another format, a
    // rectangle outside the picture or when every buffer is held.
    CVPixelBufferRef crop(const TRVPixelBuffer& picture);

private:
    // The rectangle (inside the picture) of a BGRA picture, converted.
    CVPixelBufferRef convertRect(const CVPixelBufferRef& picture, int originX, int originY, int width, int height);
    // A free buffer of the pool for this size and format; null when all are held.
    CVPixelBufferRef takeBuffer(int width, int height, OSType format);

    CVPixelBufferPoolRef pool_;
    int poolWidth_ = 0;
    int poolHeight_ = 0;
    OSType poolFormat_ = 0;
};
