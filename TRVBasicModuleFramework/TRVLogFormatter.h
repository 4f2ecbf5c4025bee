#pragma once
// Line formatter of the console and file loggers:
// "2024-05-01 12:00:00.123 [E] [push] File.cpp:42 function | message".

#include <memory>

#include <spdlog/formatter.h>

class TRVLogFormatter : public spdlog::formatter {
public:
    TRVLogFormatter() = default;
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;
};
