/*
 * Converts a TRVLogMessage into the level and record types that spdlog sinks consume.
 */
#include "TRVBasicModuleFramework/TRVLogMessage.h"

spdlog::level::level_enum TRVLogMessage::spdlogLevel() const {
    // Only the single-bit flags 1, 2, 4 and 8 map to named levels; a combined flag such as 3
    // becomes trace.
    switch (flag) {
        case 1: return spdlog::level::err;
        case 2: return spdlog::level::warn;
        case 4: return spdlog::level::info;
        case 8: return spdlog::level::debug;
        default: return spdlog::level::trace;
    }
}

spdlog::details::log_msg TRVLogMessage::spdlogMessage() const {
    // The record views file, function, tag and message without copying them, so this message must
    // outlive it.
    spdlog::source_loc loc(file.c_str(), line, function.c_str());
    spdlog::details::log_msg msg(std::chrono::time_point_cast<spdlog::log_clock::duration>(timestamp), loc,
                                 spdlog::string_view_t(tag), spdlogLevel(), spdlog::string_view_t(message));
    msg.thread_id = threadID;
    return msg;
}
