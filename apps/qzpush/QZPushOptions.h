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
    bool builtinCapture = false;   // --capture builtin|external: the camera and the microphone
    std::optional<std::string> recordPath;
    std::optional<std::string> customData;
    std::optional<std::string> inputFile;
    // --orientation portrait|landscape: the configuration's interfaceOrientation (the preset's
    // portrait when not given).
    std::optional<int32_t> orientation;
    // --music FILE: mixed into the sent audio (and played) once the push is live.
    std::optional<std::string> musicFile;
    // --filter TYPE: the filter stage's look (0 none, 1 sepia, 2 natural, 3 pink, 4 nostalgic).
    std::optional<int32_t> filterType;
    bool filterStageOff = false;  // the picture skips the filter stage
    // --watermark PNG: a picture put into the top-left corner of the pushed video.
    std::optional<std::string> watermarkFile;
    // --preview-png FILE: the preview's picture, written once a second.
    std::optional<std::string> previewPng;
    // --speed-test: measure the upload paths for the address before pushing.
    bool speedTest = false;
    // --switch-quality LEVEL@SECONDS: switch to quality level 0-5 that long after going live.
    struct QualitySwitch {
        int32_t level = 0;
        double after = 0;
    };
    std::optional<QualitySwitch> qualitySwitch;
    // Private deployment (no dispatch, no reports); on by itself for a loopback server.
    bool privateConfig = false;
    // Where a local server records what it receives (set by scripts/run.sh).
    std::optional<std::string> serverRecordDir;
    // --keep-recording FILE: a copy of that recording (it goes with the local server).
    std::optional<std::string> keepRecording;
};

// The options, or one line saying what is wrong with the command line.
std::variant<QZPushOptions, std::string> parseQZPushOptions(int argc, const char* const* argv);

void printQZPushUsage(std::ostream& out);
