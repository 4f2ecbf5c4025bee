/*
 * Formats a printf-style message, prefixes it with the local date and time to the millisecond and
 * the process id, and writes it to standard error as one line.
 */
#include "Platform/Foundation/NSLog.h"

#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

void NSLog(const char* format, ...) {
    char message[2048];
    va_list args;
    va_start(args, format);
    // A message longer than 2047 characters is cut off; vsnprintf always ends the buffer with a
    // terminator.
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);

    auto now = std::chrono::system_clock::now();
    std::time_t secs = std::chrono::system_clock::to_time_t(now);
    // Milliseconds within the second. They are printed as 1000+ms without the leading 1, so 7
    // becomes "007".
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    // One write per line so that lines from several threads do not interleave.
    std::string line = std::string(stamp) + "." + std::to_string(1000 + ms).substr(1) + " [" +
                       std::to_string(getpid()) + "] " + message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}
