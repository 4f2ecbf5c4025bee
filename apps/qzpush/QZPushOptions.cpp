#include "apps/qzpush/QZPushOptions.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <string_view>
#include <vector>

namespace {

// Whole-text decimal number of type T; false on anything else (including out of range).
template <typename T>
bool parseNumber(std::string_view text, T& out) {
    if (text.empty() || text.front() == '+') return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

struct ValueOption {
    std::string_view name;
    std::string_view valueName;
    std::string_view help;
    // Stores the value; false when the text is not a valid number for this option.
    std::function<bool(std::string_view, QZPushOptions&)> apply;
};

template <typename T, typename Field>
std::function<bool(std::string_view, QZPushOptions&)> into(Field field) {
    return [field](std::string_view text, QZPushOptions& options) {
        T value{};
        if (!parseNumber(text, value)) return false;
        options.*field = value;
        return true;
    };
}

const std::vector<ValueOption>& valueOptions() {
    static const std::vector<ValueOption> options = {
        {"--preset", "N", "video preset 0-7 (any other number counts as 3; default 3)",
         into<uint64_t>(&QZPushOptions::preset)},
        {"--fps", "N", "video frame rate (overrides the preset)", into<int64_t>(&QZPushOptions::fps)},
        {"--bitrate", "N", "video bit rate in bit/s (overrides the preset)", into<int64_t>(&QZPushOptions::bitrate)},
        {"--stream-type", "N", "0 audio only, 1 video only, 2 both (default 2)",
         into<int32_t>(&QZPushOptions::streamType)},
        {"--sample-rate", "N", "audio sample rate in Hz (default 44100)", into<int64_t>(&QZPushOptions::sampleRate)},
    };
    return options;
}

const ValueOption* findOption(std::string_view name) {
    for (const auto& option : valueOptions()) {
        if (option.name == name) return &option;
    }
    return nullptr;
}

} // namespace

std::variant<QZPushOptions, std::string> parseQZPushOptions(int argc, const char* const* argv) {
    QZPushOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            continue;
        }
        // Both "--name value" and "--name=value".
        std::string_view name = arg;
        std::optional<std::string_view> value;
        if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        const ValueOption* option = findOption(name);
        if (!option) return "unknown option '" + std::string(arg) + "' (see --help)";
        if (!value) {
            if (i + 1 >= argc) return "option " + std::string(name) + " needs a value";
            value = argv[++i];
        }
        if (!option->apply(*value, options)) {
            return "option " + std::string(name) + " expects a whole number, got '" + std::string(*value) + "'";
        }
    }
    return options;
}

void printQZPushUsage(std::ostream& out) {
    out << "usage: qzpush [options]\n"
           "Builds a push configuration and validates it; prints the configuration or the first\n"
           "parameter that fails the check.\n\noptions:\n";
    for (const auto& option : valueOptions()) {
        std::string left = std::string(option.name) + " " + std::string(option.valueName);
        left.resize(std::max<size_t>(left.size() + 2, 20), ' ');
        out << "  " << left << option.help << "\n";
    }
    out << "  --help              this text\n";
}
