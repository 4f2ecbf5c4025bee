#pragma once
// The capture parameter log line and the names of the capture enumeration values.

#include <cstdint>
#include <memory>
#include <string>

class TRVVideoParaCtx;

class TRVVideoSwitchClassify {
public:
    static std::shared_ptr<TRVVideoSwitchClassify> shareInstance();
    static void destoryInstance();

    // The fifteen lines of the capture parameter log, joined by line feeds.
    std::string LogOutToConsole(const TRVVideoParaCtx& ctx) const;

    std::string Log_videoStreamingQuality(int64_t value) const;
    std::string Log_cameraPosition(int64_t value) const;
    std::string Log_interfaceOrientation(int64_t value) const;
    std::string Log_videoOutputMode(int64_t value) const;
    std::string Log_videoCaptureMode(int64_t value) const;
};
