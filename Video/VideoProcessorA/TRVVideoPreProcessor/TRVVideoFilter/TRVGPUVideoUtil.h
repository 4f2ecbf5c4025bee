#pragma once
// Wrapping a pixel buffer into a ready sample buffer, and a deep copy of a pixel buffer.

#include "Platform/CoreMedia/CMSampleBuffer.h"

// Describes the buffer and wraps it with the timing; *sampleBufferOut is set only on success.
void CreateSampleBuffer(const CVPixelBufferRef& pixelBuffer, CMSampleBufferRef* sampleBufferOut,
                        CMSampleTimingInfo timing);

class TRVGPUVideoUtil {
public:
    // A buffer of the same size and format holding the source's pixels, copied plane by plane
    // and row by row (never more than either row holds); null when it cannot be made.
    static CVPixelBufferRef deepCopyPixelBuffer(const CVPixelBufferRef& source);
};
