#pragma once
// Small helpers shared by the TRVCoder tests.

#include "Platform/CoreMedia/CMSampleBuffer.h"

// A sample buffer that carries nothing: enough where only its identity matters.
inline CMSampleBufferRef makeEmptySampleBuffer() {
    CMSampleBufferRef buffer;
    CMSampleBufferCreate(nullptr, false, nullptr, 0, 0, nullptr, 0, nullptr, &buffer);
    return buffer;
}
