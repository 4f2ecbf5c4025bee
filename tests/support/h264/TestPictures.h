#pragma once
// Captured-looking pictures for encoder tests: a moving pattern in NV12 or BGRA, wrapped in a
// ready sample buffer with a presentation time in milliseconds.

#include <cstdint>

#include "Platform/CoreMedia/CMSampleBuffer.h"

namespace trv::test {

// A pixel buffer of the format (NV12 video/full range, I420 "y420", BGRA or 32ARGB) whose picture
// moves with `index` (a bar sweeping over a gradient), so that encoders see motion.
CVPixelBufferRef MakeTestPixelBuffer(OSType format, int width, int height, int index);
// The pixel buffer in a ready sample buffer stamped `ptsMs` / 1000 s.
CMSampleBufferRef MakeTestSampleBuffer(OSType format, int width, int height, int index, int64_t ptsMs);
// A sample buffer over the given pixel buffer.
CMSampleBufferRef WrapPixelBuffer(CVPixelBufferRef pixelBuffer, int64_t ptsMs);
// A ready sample buffer without a picture.
CMSampleBufferRef MakeEmptyVideoSampleBuffer();

} // namespace trv::test
