#pragma once
// Value names of the video module's parameters. The fields themselves are signed 64-bit numbers.

#include <cstdint>

// Module quality levels: the facade's levels plus one.
enum TRVVideoStreamingQuality : int64_t {
    TRVVideoStreamingQualitySuperLOW = 0,  // 192x144
    TRVVideoStreamingQualityLOW = 1,       // 352x288
    TRVVideoStreamingQualityMEDIUM = 2,    // 480x360
    TRVVideoStreamingQualityNormal = 3,    // 640x480
    TRVVideoStreamingQualityHigh = 4,      // 960x540
    TRVVideoStreamingQualitySuper = 5,     // 1280x720
    TRVVideoStreamingQualitySuperHigh = 6, // 1920x1080
};

enum TRVVideoCameraPosition : int64_t {
    TRVVideoCameraPositionBack = 0,
    TRVVideoCameraPositionFront = 1,
};

enum TRVVideoCameraOrientation : int64_t {
    TRVVideoCameraOrientationPortrait = 0,
    TRVVideoCameraOrientationUpdown = 1,
    TRVVideoCameraOrientationRight = 2,
    TRVVideoCameraOrientationLeft = 3,
};

// Camera pixel format.
enum TRVVideoOutputMode : int64_t {
    TRVVideoOutputModeRGB = 0,      // BGRA
    TRVVideoOutputModeYUV_420F = 1, // bi-planar 4:2:0 full range
    TRVVideoOutputModeYUV_420V = 2, // bi-planar 4:2:0 video range
};

enum TRVVideoCaptureMode : int64_t {
    TRVVideoCaptureModeDataOutput = 0,
    TRVVideoCaptureModePhoto = 1,
    TRVVideoCaptureModeMovie = 2,
};

enum TRVVideoInputType : int64_t {
    TRVVideoInputTypeCamera = 0,
    TRVVideoInputTypeExternal = 1,
    TRVVideoInputTypeFile = 2,
    TRVVideoInputTypeYuvFile = 3,
};
