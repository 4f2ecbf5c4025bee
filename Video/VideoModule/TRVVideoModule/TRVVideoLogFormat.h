#pragma once
// printf-style text for the video module's log lines (at most 511 bytes).

#include <cstdarg>
#include <cstdio>
#include <string>

inline std::string TRVVideoLogFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string TRVVideoLogFormat(const char* fmt, ...) {
    char buffer[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buffer, sizeof(buffer), fmt, args);
    va_end(args);
    return buffer;
}
