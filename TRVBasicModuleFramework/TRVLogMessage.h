#pragma once
// One log line as the loggers receive it: the formatted text with where and how it was logged.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <spdlog/details/log_msg.h>

struct TRVLogMessage {
    std::string message;
    uint32_t flag = 0;
    int context = 0;
    std::string file;
    std::string function;
    int line = 0;
    std::string tag;
    std::chrono::system_clock::time_point timestamp;
    size_t threadID = 0;

    // The spdlog level that carries the flag: error, warning, info, debug; any other flag is trace.
    spdlog::level::level_enum spdlogLevel() const;
    // The line as an spdlog record (the tag is the logger name). It refers to this message's texts.
    spdlog::details::log_msg spdlogMessage() const;
};
