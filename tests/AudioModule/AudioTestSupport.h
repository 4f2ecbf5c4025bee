#pragma once
// Helpers of the audio module tests: temporary folders, media files made by ffmpeg, tone energy,
// module log lines, and waits on conditions.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Audio/TRVAudioModule/TRVAudioManager.h"

namespace trv::audiotest {

using namespace std::chrono_literals;

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A mono sine file made by ffmpeg (format from the extension).
std::string MakeToneFile(const std::filesystem::path& dir, const std::string& name, double frequency, double seconds,
                         int sampleRate = 44100);
// Energy of the samples at a frequency relative to their total energy (0..1).
double ToneShare(const std::vector<int16_t>& samples, double frequency, double sampleRate);
// ffprobe's duration (seconds) and codec of the first audio stream; duration < 0 when unreadable.
struct AudioProbe {
    double duration = -1;
    std::string codec;
    int sampleRate = 0;
};
AudioProbe ProbeAudio(const std::string& path);

// Log lines kept for looking up.
class LogLines {
public:
    void add(const std::string& line);
    bool contains(const std::string& text) const;
    size_t count(const std::string& text) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Every log line of the audio module while it lives.
class ModuleLog : public TRVAudioManagerLogDelegate, public LogLines {
public:
    void didOutputAudioModuleLog(const std::string& log, uint32_t) override { add(log); }
};

// Module log lines straight from the utility (for components used without the manager).
class UtilLog : public TRVAudioModuleUtilLogDelegate, public LogLines {
public:
    void didOutputAudioModuleUtilLog(const std::string& log, uint32_t) override { add(log); }
};

// Waits until the predicate holds (checked on every notify and every 10 ms).
bool WaitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout);

} // namespace trv::audiotest
