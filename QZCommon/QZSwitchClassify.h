#pragma once
// The facade's parameter check and conversion utility: validates a push configuration, writes it
// to the log, converts the video and audio configurations into the media modules' parameter
// contexts and holds the quality-level tables. It keeps no state.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/CoreGraphics/CGGeometry.h"

class QZLiveStreamingParaCtxConfiguration;
class QZVideoParaCtxConfiguration;
class QZAudioParaCtxConfiguration;
class TRVVideoModuleParaCtx;
class TRVAudioModuleParamContext;

class QZSwitchClassify {
    struct Token {
        explicit Token() = default;
    };

public:
    explicit QZSwitchClassify(Token) {}
    QZSwitchClassify(const QZSwitchClassify&) = delete;
    QZSwitchClassify& operator=(const QZSwitchClassify&) = delete;

    static std::shared_ptr<QZSwitchClassify> shareInstance();
    // Drops the instance; the next shareInstance builds a new one.
    static void destoryInstance();

    // True when every rule passes; otherwise logs the first failing rule's message as an error.
    bool checkParam(const QZLiveStreamingParaCtxConfiguration& config) const;
    // The message of the first rule the configuration breaks, none when it is valid.
    std::optional<std::string> firstInvalidParameter(const QZLiveStreamingParaCtxConfiguration& config) const;

    // Writes configurationLog as one information line.
    void LogOutToConsole(const QZLiveStreamingParaCtxConfiguration& config) const;
    // The configuration as the log shows it, one parameter per line.
    std::string configurationLog(const QZLiveStreamingParaCtxConfiguration& config) const;

    // Names of enumeration values for the log (the number itself for a value outside the table).
    std::string Log_eHaraWareEncType(int32_t value) const;
    std::string Log_eOutStreamType(int32_t value) const;
    std::string Log_eOutFormatType(int32_t value) const;
    std::string Log_videoStreamingQuality(int32_t value) const;
    std::string Log_cameraPosition(int32_t value) const;
    std::string Log_interfaceOrientation(int32_t value) const;
    std::string Log_videoRenderMode(int32_t value) const;
    std::string Log_filterType(int32_t value) const;

    // Display texts for log lines.
    std::string switchCamera(int32_t position) const;
    std::string filterType(int32_t type) const;
    std::string fileLogLevel(int32_t level) const;

    // New module contexts from the facade's configurations (module quality = facade quality + 1).
    std::shared_ptr<TRVVideoModuleParaCtx> videoParaCtxToVideoModuleCtx(const QZVideoParaCtxConfiguration& video) const;
    std::shared_ptr<TRVAudioModuleParamContext> audioParaCtxToAudioModuleCtx(const QZAudioParaCtxConfiguration& audio) const;

    // Level of a frame size (exact match; 0 when none matches).
    static int32_t videoSizeConvertStreamingQuality(CGSize size, int32_t orientation, int32_t renderMode);
    // Frame size of a level (level 0's size for a level outside 0 to 5).
    static CGSize videoStreamingQualityConvertSize(int32_t level, int32_t orientation, int32_t renderMode);

    // Calls block once, synchronously, with the default frame rate and bit rate of the
    // configuration's level and render mode; nothing when block is empty.
    void videoQuailty(const QZVideoParaCtxConfiguration& video,
                      const std::function<void(int64_t fps, int64_t bitrate)>& block) const;
    // Bit rate of a level whatever the render mode (500000 outside 0 to 5).
    int64_t videoStreamingQualityBitrate(int32_t level) const;
};
