#pragma once
// A video frame of the pipeline. Before encoding it wraps one captured sample buffer
// (sampleBuffer, timestamp); after encoding it is one H.264 access unit in Annex B form with
// 4-byte start codes.

#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/CoreMedia/CMSampleBuffer.h"

struct TRVVideoFrame {
    uint64_t timestamp = 0;              // ms on the pipeline clock; decode time of an encoded frame
    std::vector<uint8_t> data;           // Annex B access unit
    CMSampleBufferRef sampleBuffer;      // captured buffer of a capture record; null once encoded
    std::vector<uint8_t> header;         // left empty by the built-in encoders
    bool isKeyFrame = false;             // IDR or I frame
    std::vector<uint8_t> sps;            // left empty by the built-in encoders
    std::vector<uint8_t> pps;            // left empty by the built-in encoders
    int64_t width = 0;
    int64_t height = 0;
    uint64_t pts = 0;  // ms
    uint64_t dts = 0;  // ms
    uint64_t cts = 0;  // composition offset, ms

    // A new frame with copies of the byte fields and values, sharing the same sample buffer.
    std::shared_ptr<TRVVideoFrame> copy() const;
};
