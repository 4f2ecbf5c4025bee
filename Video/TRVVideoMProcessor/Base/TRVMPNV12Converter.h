#pragma once
// Turns a BGRA picture that needs no drawing into the bi-planar full-range picture the encoder
// takes, on the CPU: the same BT.601 full-range matrix and 2 x 2 chroma mean as the OpenGL ES
// read-back, without uploading the picture and reading it back. Buffers come from its own pool.

#include <cstdint>

#include "Platform/CoreVideo/CVPixelBufferPool.h"

class TRVMPNV12Converter {
public:
    // At most this many converted pictures are out with receivers at once.
    static constexpr size_t kMaximumPixelBuffers = 8;

    // True for the formats convert takes.
    static bool converts(OSType format) { return format == kCVPixelFormatType_32BGRA; }

    // The converted picture, or null for another format, an empty picture or when every buffer
    // is still held by a receiver (the frame is then dropped, never drawn over a held one).
    CVPixelBufferRef convert(const CVPixelBufferRef& picture);

private:
    bool preparePool(int width, int height);

    CVPixelBufferPoolRef pool_;
    int poolWidth_ = 0;
    int poolHeight_ = 0;
};
