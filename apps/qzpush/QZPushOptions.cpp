/*
 * Turns the qzpush command line into a QZPushOptions value or an error text, and prints the usage.
 * One static table pairs each value-taking option with its help and an apply function that parses
 * and stores the value, and the same table drives both parsing and the help listing. The four
 * flags without values are matched directly in the parser loop; any other argument must name a
 * table entry and takes its value after "=" or from the next argument. Parsing stops at the first
 * error.
 */
#include "apps/qzpush/QZPushOptions.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cmath>
#include <functional>
#include <string_view>
#include <vector>

#include "QZCommon/QZSwitchClassify.h"
#include "QZCommon/QZVideoParaCtxConfiguration.h"

namespace {

// A year: longer times would overflow the clock arithmetic.
constexpr double kMaxDurationSeconds = 365.0 * 24 * 3600;

// Whole-text decimal number of type T; false on anything else (including out of range).
template <typename T>
bool parseNumber(std::string_view text, T& out) {
    // The whole text must be consumed, so "12x" or "1e3" fail, and from_chars reports values
    // outside T's range as an error, so they fail too; for an unsigned T "-1" fails as well.
    if (text.empty() || text.front() == '+') return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// One value-taking option; hidden entries parse like any other but are left out of the usage.
struct ValueOption {
    std::string_view name;
    std::string_view valueName;
    std::string_view help;
    // Stores the value; an error text when the value is not acceptable.
    std::function<std::optional<std::string>(std::string_view, QZPushOptions&)> apply;
    bool hidden = false;
};

template <typename T, typename Field>
std::function<std::optional<std::string>(std::string_view, QZPushOptions&)> number(std::string_view name, Field field) {
    return [name, field](std::string_view text, QZPushOptions& options) -> std::optional<std::string> {
        T value{};
        if (!parseNumber(text, value)) {
            return "option " + std::string(name) + " expects a whole number, got '" + std::string(text) + "'";
        }
        options.*field = value;
        return std::nullopt;
    };
}

template <typename Field>
std::function<std::optional<std::string>(std::string_view, QZPushOptions&)> text(std::string_view name, Field field) {
    // An empty value is refused, so "--url=" is an error rather than an empty address.
    return [name, field](std::string_view value, QZPushOptions& options) -> std::optional<std::string> {
        if (value.empty()) return "option " + std::string(name) + " needs a value";
        options.*field = std::string(value);
        return std::nullopt;
    };
}

const std::vector<ValueOption>& valueOptions() {
    // Built once on first use; the names are views of string literals, which last for the whole
    // program, so the lambdas may keep them.
    static const std::vector<ValueOption> options = {
        {"--url", "URL", "push address rtmp://host[:port]/app/stream (scripts/run.sh starts a local server when none is given)",
         text("--url", &QZPushOptions::url)},
        {"--duration", "SECONDS", "push this long, then stop (default 10; 0: until Ctrl-C)",
         [](std::string_view value, QZPushOptions& options) -> std::optional<std::string> {
             double seconds = 0;
             // from_chars for double also accepts exponents, infinity and NaN; isfinite removes
             // the last two, so "1e3" gives 1000 s while "inf" is refused.
             const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
             if (ec != std::errc() || end != value.data() + value.size() || !std::isfinite(seconds) || seconds < 0 ||
                 seconds > kMaxDurationSeconds) {
                 return "option --duration expects a number of seconds from 0 to " +
                        std::to_string(static_cast<int64_t>(kMaxDurationSeconds)) + ", got '" + std::string(value) + "'";
             }
             options.duration = seconds;
             return std::nullopt;
         }},
        {"--preset", "N", "video preset 0-7 (any other number counts as 3; default 3)",
         number<uint64_t>("--preset", &QZPushOptions::preset)},
        {"--fps", "N", "video frame rate (overrides the preset)", number<int64_t>("--fps", &QZPushOptions::fps)},
        {"--bitrate", "N", "video bit rate in bit/s (overrides the preset)",
         number<int64_t>("--bitrate", &QZPushOptions::bitrate)},
        {"--stream-type", "N", "0 audio only, 1 video only, 2 both (default 2)",
         number<int32_t>("--stream-type", &QZPushOptions::streamType)},
        {"--sample-rate", "N", "audio sample rate in Hz (default 44100)",
         number<int64_t>("--sample-rate", &QZPushOptions::sampleRate)},
        {"--encoder", "hw|sw", "hardware (libx264 session, AudioConverter) or software (OpenH264, AAC) encoders",
         [](std::string_view value, QZPushOptions& options) -> std::optional<std::string> {
             if (value == "hw") {
                 options.hardwareEncoders = true;
             } else if (value == "sw") {
                 options.hardwareEncoders = false;
             } else {
                 return "option --encoder expects hw or sw, got '" + std::string(value) + "'";
             }
             return std::nullopt;
         }},
        {"--record", "PATH", "also record the pushed media to this MP4 file (fragmented: it plays up to its last seconds if qzpush dies)", text("--record", &QZPushOptions::recordPath)},
        {"--custom-data", "TEXT", "carry this text in the video stream once the push is live",
         text("--custom-data", &QZPushOptions::customData)},
        {"--keep-recording", "FILE", "copy what the local server recorded to FILE (scripts/run.sh without --url)",
         text("--keep-recording", &QZPushOptions::keepRecording)},
        {"--input", "FILE", "push this media file (decoded with libavformat, looped) instead of the test picture and tone",
         text("--input", &QZPushOptions::inputFile)},
        {"--capture", "builtin|external", "builtin: the camera (a V4L2 camera when present, else a simulated one) and the microphone (a tone without a PulseAudio server); external (default): the test picture and tone",
         [](std::string_view value, QZPushOptions& options) -> std::optional<std::string> {
             if (value != "builtin" && value != "external")
                 return "option --capture expects builtin or external, got '" + std::string(value) + "'";
             // Only "builtin" turns builtin capture on; "external" turns it off.
             options.builtinCapture = value == "builtin";
             return std::nullopt;
         }},
        {"--orientation", "portrait|landscape", "the pushed picture's orientation (default portrait, as every preset; portrait keeps the middle of a 16:9 file or camera, landscape the whole picture)",
         [](std::string_view value, QZPushOptions& options) -> std::optional<std::string> {
             if (value != "portrait" && value != "landscape")
                 return "option --orientation expects portrait or landscape, got '" + std::string(value) + "'";
             // Landscape is stored as the right-hand orientation.
             options.orientation = value == "portrait" ? QZ_CAMERA_ORIENTATION_PORTRAIT : QZ_CAMERA_ORIENTATION_RIGHT;
             return std::nullopt;
         }},
                {"--music", "FILE", "background music: mix this media file into the microphone's audio (looped; needs --capture builtin)",
         text("--music", &QZPushOptions::musicFile)},
        {"--filter", "TYPE|off", "filter stage look: 0 none, 1 sepia, 2 natural, 3 pink, 4 nostalgic; off: no filter stage (frames go straight to the processing module)",
         [](std::string_view value, QZPushOptions& options) -> std::optional<std::string> {
             // The last --filter wins: "off" clears filterType, and a number given later turns the
             // filter stage back on.
             options.filterStageOff = value == "off";
             if (options.filterStageOff) {
                 options.filterType.reset();
                 return std::nullopt;
             }
             // Anything but "off" must be a whole number, with number's error text.
             return number<int32_t>("--filter", &QZPushOptions::filterType)(value, options);
         }},
        {"--watermark", "PNG", "put this picture (PNG or JPEG) into the top-left corner of the pushed video",
         text("--watermark", &QZPushOptions::watermarkFile)},
        {"--preview-png", "FILE", "write the preview's picture to this PNG file once a second",
         text("--preview-png", &QZPushOptions::previewPng)},
        {"--switch-quality", "LEVEL@SECONDS", "switch to quality level 0-5 that many seconds after going live (the camera follows with --capture builtin)",
         [](std::string_view value, QZPushOptions& options) -> std::optional<std::string> {
             const auto at = value.find('@');
             QZPushOptions::QualitySwitch change;
             double seconds = 0;
             bool ok = at != std::string_view::npos && parseNumber(value.substr(0, at), change.level) &&
                       change.level >= 0 && change.level <= 5;
             if (ok) {
                 const auto rest = value.substr(at + 1);
                 const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), seconds);
                 ok = !rest.empty() && ec == std::errc() && end == rest.data() + rest.size() && std::isfinite(seconds) &&
                      seconds >= 0 && seconds <= kMaxDurationSeconds;
             }
             if (!ok) return "option --switch-quality expects LEVEL@SECONDS with a level from 0 to 5, got '" +
                             std::string(value) + "'";
             change.after = seconds;
             // A later --switch-quality replaces an earlier one.
             options.qualitySwitch = change;
             return std::nullopt;
         }},
        {"--server-record-dir", "DIR", "", text("--server-record-dir", &QZPushOptions::serverRecordDir), true},
    };
    return options;
}

// Exact names only, so no abbreviation of an option is accepted.
const ValueOption* findOption(std::string_view name) {
    for (const auto& option : valueOptions()) {
        if (option.name == name) return &option;
    }
    return nullptr;
}

} // namespace

// Starts at 1 to skip the program name. Flags do not end parsing, so a bad option after --help
// still yields an error.
std::variant<QZPushOptions, std::string> parseQZPushOptions(int argc, const char* const* argv) {
    QZPushOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            continue;
        }
        if (arg == "--dry-run") {
            options.dryRun = true;
            continue;
        }
        if (arg == "--private") {
            options.privateConfig = true;
            continue;
        }
        if (arg == "--speed-test") {
            options.speedTest = true;
            continue;
        }
        // Both "--name value" and "--name=value".
        std::string_view name = arg;
        std::optional<std::string_view> value;
        // The split happens only for arguments starting with "--" and at the first '=', so a value
        // may itself hold '='; "--help=x" looks up "--help", which is not in the table, and is
        // refused.
        if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        const ValueOption* option = findOption(name);
        if (!option) return "unknown option '" + std::string(arg) + "' (see --help)";
        if (!value) {
            if (i + 1 >= argc) return "option " + std::string(name) + " needs a value";
            // The next argument is taken as the value even if it starts with "--": "--url --fps"
            // sets the address to "--fps".
            value = argv[++i];
        }
        // The first refused value ends parsing with its message.
        if (auto error = option->apply(*value, options)) return *error;
    }
    return options;
}

void printQZPushUsage(std::ostream& out) {
    out << "usage: qzpush --url rtmp://host[:port]/app/stream [options]\n"
           "Publishes a moving test picture and a tone (or a media file) through the push library,\n"
           "prints one progress line per second and ends with what the server received.\n\noptions:\n";
    for (const auto& option : valueOptions()) {
        if (option.hidden) continue;
        std::string left = std::string(option.name) + " " + std::string(option.valueName);
        // Pads the left column to 22 characters but always leaves at least two spaces: "--url URL"
        // (9) becomes 22, "--capture builtin|external" (26) becomes 28.
        left.resize(std::max<size_t>(left.size() + 2, 22), ' ');
        out << "  " << left << option.help << "\n";
    }
    out << "  --private             private deployment: no dispatch and no reports (on for a loopback server)\n"
           "  --speed-test          measure the upload paths the dispatch service gives for the address, print\n"
           "                        them fastest first, then push (to the fastest, when one was measured)\n"
           "  --dry-run             print the configuration and exit\n"
           "  --help                this text\n"
           "\npresets (--preset N): picture size, frame rate and bit rate\n";
    // The preset rows are computed from the configuration code for presets 0 to 7, so the printed
    // sizes, rates and bit rates follow it; kbit/s comes from integer division.
    for (uint64_t preset = 0; preset <= 7; ++preset) {
        const auto video = QZVideoParaCtxConfiguration::defaultVideoConfiguration(preset);
        const CGSize size = QZSwitchClassify::videoStreamingQualityConvertSize(
            video->videoStreamingQuality, video->interfaceOrientation, video->videoRenderMode);
        char line[96];
        std::snprintf(line, sizeof(line), "  %llu  %4dx%-4d %2lld fps %5lld kbit/s\n", static_cast<unsigned long long>(preset),
                      static_cast<int>(size.width), static_cast<int>(size.height), static_cast<long long>(video->fps),
                      static_cast<long long>(video->bitrate / 1000));
        out << line;
    }
    out << "\nexit codes:\n"
           "  0    the push ran for --duration and stopped normally (also --help and --dry-run)\n"
           "  1    the configuration check refused the options\n"
           "  2    bad command line, address, input file or recording path\n"
           "  3    the push never went live (server unreachable, connect or publish refused, or no media out\n"
           "       within 30 s; the cause is printed)\n"
           "  4    the push failed after going live or did not stop cleanly, or its recording failed (the\n"
           "       push ends when it does)\n"
           "  130  stopped by Ctrl-C (or SIGTERM) and the push ended cleanly\n"
           "\nThe library's log goes to /tmp/qzpush-PID.log; it is removed when the push ends normally and\n"
           "kept after a failure until the next run.\n";
}
