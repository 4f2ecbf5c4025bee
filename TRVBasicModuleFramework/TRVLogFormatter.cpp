/*
 * Turns an spdlog record into one text line. The line holds local time with milliseconds, a
 * one-letter level and the logger name. The source file's base name, line and function follow when
 * the record has a location, then the message and a newline.
 */
#include "TRVBasicModuleFramework/TRVLogFormatter.h"

#include <ctime>
#include <string_view>

#include <spdlog/fmt/fmt.h>

namespace {

// Only error, warning, info and debug have their own letters; trace, critical and off all print
// 'V'.
char levelLetter(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::err: return 'E';
        case spdlog::level::warn: return 'W';
        case spdlog::level::info: return 'I';
        case spdlog::level::debug: return 'D';
        default: return 'V';
    }
}

// Keeps the text after the last '/', so 'src/push/File.cpp' prints as 'File.cpp'; a null path
// prints nothing.
std::string_view baseName(const char* path) {
    if (!path) return {};
    std::string_view p(path);
    auto slash = p.find_last_of('/');
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

}  // namespace

void TRVLogFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    using namespace std::chrono;
    auto since = msg.time.time_since_epoch();
    std::time_t seconds = duration_cast<std::chrono::seconds>(since).count();
    // Milliseconds within the second: 5123 ms since the epoch prints .123.
    auto millis = duration_cast<milliseconds>(since).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    fmt::format_to(std::back_inserter(dest), "{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} [{}] [{}] ",
                   local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                   static_cast<int>(millis), levelLetter(msg.level),
                   std::string_view(msg.logger_name.data(), msg.logger_name.size()));
    if (!msg.source.empty()) {
        fmt::format_to(std::back_inserter(dest), "{}:{} {} ", baseName(msg.source.filename), msg.source.line,
                       msg.source.funcname ? msg.source.funcname : "");
    }
    fmt::format_to(std::back_inserter(dest), "| {}\n", std::string_view(msg.payload.data(), msg.payload.size()));
}

// The formatter holds no state, so a copy formats identically.
std::unique_ptr<spdlog::formatter> TRVLogFormatter::clone() const {
    return std::make_unique<TRVLogFormatter>(*this);
}
