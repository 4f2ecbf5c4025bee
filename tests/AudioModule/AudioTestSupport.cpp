/*
 * Implements the audio test helpers: a temporary directory that is deleted with its contents when
 * destroyed, tone files made by running ffmpeg, a Goertzel measure of how much of a signal's
 * energy sits at one frequency, parsing of ffprobe's key=value output, a mutex-guarded store of
 * log lines, and a polling wait. The two process helpers run through RunProcess with a 30 s limit
 * and report failure as an empty path or as a probe whose duration stays -1. LogLines takes the
 * same mutex for every add and lookup, so module log callbacks can add lines on their own threads
 * while a test searches them.
 */
#include "tests/AudioModule/AudioTestSupport.h"

#include <cmath>
#include <cstdlib>
#include <thread>

#include "tests/support/rtmp/ProcessRunner.h"

namespace trv::audiotest {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "trv-audio-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in the buffer in place and creates the directory, which
    // is why it gets the writable data() of a local copy of the pattern.
    path_ = mkdtemp(pattern.data());
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; a failed removal is silently
    // ignored.
    std::filesystem::remove_all(path_, ec);
}

std::string MakeToneFile(const std::filesystem::path& dir, const std::string& name, double frequency, double seconds,
                         int sampleRate) {
    const std::string path = (dir / name).string();
    // The lavfi sine source makes the tone, -ac 1 makes it mono, -y overwrites an existing file,
    // and ffmpeg picks the container and codec from the extension of path.
    const auto result = trv::test::RunProcess(
        {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
         "sine=frequency=" + std::to_string(frequency) + ":sample_rate=" + std::to_string(sampleRate) +
             ":duration=" + std::to_string(seconds),
         "-ac", "1", path},
        30s);
    // Any non-zero exit, including a missing ffmpeg or a timeout reported as failure, yields an
    // empty string that callers must check.
    return result.exitCode == 0 ? path : std::string();
}

double ToneShare(const std::vector<int16_t>& samples, double frequency, double sampleRate) {
    if (samples.empty()) return 0;
    // Goertzel at the frequency against Parseval's total.
    const double w = 2.0 * M_PI * frequency / sampleRate;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0, total = 0;
    for (const int16_t v : samples) {
        const double s0 = v + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
        // total accumulates the time-domain energy, the sum of squared samples.
        total += static_cast<double>(v) * v;
    }
    // power is the squared magnitude of the DFT bin at the frequency. For a pure sine of amplitude
    // A over N samples, power is about (A·N/2)² and total about N·A²/2, so the returned ratio
    // 2·power/(N·total) comes out near 1.
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    // All-zero input returns 0 instead of dividing by zero.
    if (total <= 0) return 0;
    return 2.0 * power / (static_cast<double>(samples.size()) * total);
}

AudioProbe ProbeAudio(const std::string& path) {
    AudioProbe probe;
    const auto result = trv::test::RunProcess({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                               "stream=codec_name,sample_rate:format=duration", "-of",
                                               "default=noprint_wrappers=1", path},
                                              30s);
    // On failure the probe keeps its defaults: duration -1, empty codec, sample rate 0.
    if (result.exitCode != 0) return probe;
    size_t at = 0;
    // Splits the output at newlines; a last line without a newline is taken up to the end through
    // npos.
    while (at < result.out.size()) {
        const size_t end = result.out.find('\n', at);
        const std::string line = result.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? result.out.size() : end + 1;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (key == "codec_name") probe.codec = value;
        if (key == "sample_rate") probe.sampleRate = std::atoi(value.c_str());
        // ffprobe prints N/A when it cannot tell the duration; that case leaves duration at -1.
        if (key == "duration" && value != "N/A") probe.duration = std::atof(value.c_str());
    }
    return probe;
}

void LogLines::add(const std::string& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
}

bool LogLines::contains(const std::string& text) const { return count(text) > 0; }

size_t LogLines::count(const std::string& text) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    // Substring match, and a line counts once however often the text appears in it.
    for (const auto& l : lines_) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
}

// Polls every 10 ms until the deadline, then checks once more so a predicate that turns true at
// the very end still returns true.
bool WaitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return predicate();
}

} // namespace trv::audiotest
