#pragma once
// The libyuv work the pixel-buffer converters of the encoders, the video basics and the raw-YUV
// input share: BGRA or NV12 pixel buffers to I420 planes, I420 planes to a new NV12 pixel buffer,
// the aspect crop's size, and a sample buffer stamped with the wall clock. Each converter keeps
// its own buffer type, checks and log lines on top.

#include <cstdint>

#include "Platform/CoreMedia/CMFormatDescription.h"
#include "Platform/CoreMedia/CMSampleBuffer.h"
#include "Platform/CoreVideo/CVPixelBuffer.h"

namespace TRVPixelBufferYUV {

// Holds a read-only lock on a pixel buffer for a scope.
class ReadLock {
public:
    explicit ReadLock(CVPixelBufferRef buffer);
    ~ReadLock();
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;
    bool locked() const { return locked_; }

private:
    CVPixelBufferRef buffer_;
    bool locked_ = false;
};

struct I420Planes {
    uint8_t* y;
    int strideY;
    uint8_t* u;
    int strideU;
    uint8_t* v;
    int strideV;
};

struct ConstI420Planes {
    const uint8_t* y;
    int strideY;
    const uint8_t* u;
    int strideU;
    const uint8_t* v;
    int strideV;
};

// "420f" or "420v".
bool isNV12(OSType format);

// The picture's size: plane 0's for a planar buffer, else the buffer's own.
CMVideoDimensions pictureSize(const CVPixelBufferRef& buffer);

// Converts a locked BGRA or NV12 buffer, at its picture size, into the planes: 0, or libyuv's
// error, or -1 for another format or a buffer without memory.
int toI420(const CVPixelBufferRef& locked, const I420Planes& dst);

// Size after a centred crop to the ratio short side : long side (0 < ratio <= 1; any other
// ratio, NaN included, leaves the size unchanged). Both sides come out even.
CMVideoDimensions cropToRatio(CMVideoDimensions size, float ratio);

// A new IOSurface-backed pixel buffer, or the status of the failed creation.
CVReturn createIOSurfaceBuffer(int width, int height, OSType format, CVPixelBufferRef* out);

// A new full-range NV12 ("420f") pixel buffer filled from I420 planes; on failure a null buffer
// and the step that failed with its status.
struct NV12Result {
    enum class Failure { None, Create, Lock, Convert };
    CVPixelBufferRef buffer;
    Failure failure = Failure::None;
    int status = 0;
};
NV12Result nv12FromI420(const ConstI420Planes& src, int width, int height);

// A ready sample buffer over the pixel buffer (taken over) with the timing.
OSStatus readySampleBuffer(CVPixelBufferRef pixelBuffer, const CMSampleTimingInfo& timing, CMSampleBufferRef* out);

// A ready sample buffer over the pixel buffer (taken over), stamped with the wall clock in
// nanoseconds since 1970 as presentation time and duration, without decode time.
OSStatus sampleBufferAtWallClock(CVPixelBufferRef pixelBuffer, CMSampleBufferRef* out);

}  // namespace TRVPixelBufferYUV
