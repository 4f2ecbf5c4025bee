#pragma once
// Command line of the sample application.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

struct QZPushOptions {
    bool help = false;
    uint64_t preset = 3;
    std::optional<int64_t> fps;
    std::optional<int64_t> bitrate;
    std::optional<int32_t> streamType; // 0 audio, 1 video, 2 both
    std::optional<int64_t> sampleRate;
};

// The options, or one line saying what is wrong with the command line.
std::variant<QZPushOptions, std::string> parseQZPushOptions(int argc, const char* const* argv);

void printQZPushUsage(std::ostream& out);
