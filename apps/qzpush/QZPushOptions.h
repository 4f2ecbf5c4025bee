#pragma once
// Command line of the sample application.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

struct QZPushOptions {
    bool help = false;
    // Print the configuration and exit without pushing.
    bool dryRun = false;
    // rtmp://host[:port]/app/stream; scripts/run.sh starts a local server when none is given.
    std::optional<std::string> url;
    double duration = 10;  // seconds; 0 pushes until Ctrl-C
    uint64_t preset = 3;
    std::optional<int64_t> fps;
    std::optional<int64_t> bitrate;
    std::optional<int32_t> streamType;  // 0 audio, 1 video, 2 both
    std::optional<int64_t> sampleRate;
    bool hardwareEncoders = true;  // --encoder hw|sw
    std::optional<std::string> recordPath;
    std::optional<std::string> customData;
    std::optional<std::string> inputFile;
    // --capture builtin: the audio module captures the microphone (external video until the camera lands).
    bool builtinCapture = false;
    // --music FILE: mixed into the sent audio (and played) once the push is live.
    std::optional<std::string> musicFile;
    // Private deployment (no dispatch, no reports); on by itself for a loopback server.
    bool privateConfig = false;
    // Where a local server records what it receives (set by scripts/run.sh).
    std::optional<std::string> serverRecordDir;
};

// The options, or one line saying what is wrong with the command line.
std::variant<QZPushOptions, std::string> parseQZPushOptions(int argc, const char* const* argv);

void printQZPushUsage(std::ostream& out);
