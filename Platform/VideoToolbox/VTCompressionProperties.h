#pragma once
// Property keys and values of a compression session, and the per-frame option keys.
// Keys and text values are the platform constant names' own texts.

// Bool: encode in real time (low latency, no long look-ahead).
inline constexpr const char* kVTCompressionPropertyKey_RealTime = "RealTime";
// Text, one of the kVTProfileLevel_H264_* values.
inline constexpr const char* kVTCompressionPropertyKey_ProfileLevel = "ProfileLevel";
// Bool: B-frames (frames whose decode order differs from their presentation order).
inline constexpr const char* kVTCompressionPropertyKey_AllowFrameReordering = "AllowFrameReordering";
// Text, kVTH264EntropyMode_CAVLC or kVTH264EntropyMode_CABAC.
inline constexpr const char* kVTCompressionPropertyKey_H264EntropyMode = "H264EntropyMode";
// Integer: at most this many frames from one key frame to the next.
inline constexpr const char* kVTCompressionPropertyKey_MaxKeyFrameInterval = "MaxKeyFrameInterval";
// Integer or real: frames per second the caller expects to submit.
inline constexpr const char* kVTCompressionPropertyKey_ExpectedFrameRate = "ExpectedFrameRate";
// Integer: long-run average bit rate in bit/s; may be changed while frames are being encoded.
inline constexpr const char* kVTCompressionPropertyKey_AverageBitRate = "AverageBitRate";
// Array of pairs [bytes, seconds]: hard limits on the data rate (the first pair is used).
inline constexpr const char* kVTCompressionPropertyKey_DataRateLimits = "DataRateLimits";

inline constexpr const char* kVTProfileLevel_H264_Baseline_AutoLevel = "H264_Baseline_AutoLevel";
inline constexpr const char* kVTProfileLevel_H264_Main_AutoLevel = "H264_Main_AutoLevel";
inline constexpr const char* kVTProfileLevel_H264_High_AutoLevel = "H264_High_AutoLevel";

inline constexpr const char* kVTH264EntropyMode_CAVLC = "CAVLC";
inline constexpr const char* kVTH264EntropyMode_CABAC = "CABAC";

// Frame property (bool): encode this frame as a key frame.
inline constexpr const char* kVTEncodeFrameOptionKey_ForceKeyFrame = "ForceKeyFrame";
