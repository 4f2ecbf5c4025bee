#pragma once
// Configuration of a video encoder.

#include <cstdint>

struct TRVVideoEncodeParam {
    int64_t width = 0;
    int64_t height = 0;
    int64_t startBitrate = 0;   // bit/s
    int64_t maxBitrate = 0;     // bit/s
    int64_t minBitrate = 0;     // bit/s
    int64_t targetBitrate = 0;  // bit/s
    int64_t maxFramerate = 0;
    int64_t gopSize = 0;
    bool isYUV = false;
    bool isUseHwEncoder = false;
    bool isUseHwBFrame = false;
    bool videoSceneTypeFluency = false;
};
