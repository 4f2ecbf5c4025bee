#pragma once
// Reads the push configuration fields that the send loop needs. In a unit of its own because the
// configuration header and the push engine's types header both declare the output enumerations,
// so one translation unit cannot include both.

#include <cstdint>

class QZLiveStreamingParaCtxConfiguration;

class TRVLiveStreamingParaReader {
public:
    TRVLiveStreamingParaReader() = delete;
    // eOutStreamType: 0 audio only, 1 video only, 2 both.
    static int32_t outStreamType(const QZLiveStreamingParaCtxConfiguration& param);
    static bool syncTimestamp(const QZLiveStreamingParaCtxConfiguration& param);
};
