// The sample application pushing 1280x720 at 20 fps with 44.1 kHz mono AAC to a private local
// nginx, beside ffmpeg pushing the same source file with libx264 and AAC at the same settings:
// CPU seconds (user + system) and peak resident memory of each process.
//
// TRV_BENCH_SECONDS sets the push length (default 60). TRV_BENCH_SOAK_SECONDS (default 0: off)
// runs a soak push of that length that samples the application's resident memory every 5 s and
// reports its growth after the first minute.

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/rtmp/ProcessRunner.h"
#include "tests/support/rtmp/RtmpTestServer.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

std::optional<trv::test::RtmpTestServer> g_server;

int envSeconds(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

struct ChildUsage {
    bool ok = false;
    double cpuSeconds = 0;
    double peakMegabytes = 0;
    std::vector<double> rssMegabytes;  // samples, when asked for
};

double residentMegabytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    }
    return 0;
}

// Runs the program to its end and measures it (wait4 gives the child's own usage).
ChildUsage measure(const std::vector<std::string>& argv, std::chrono::seconds sampleEvery = 0s) {
    ChildUsage usage;
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return usage;
    int status = 0;
    rusage ru{};
    for (;;) {
        const pid_t done = wait4(pid, &status, sampleEvery.count() > 0 ? WNOHANG : 0, &ru);
        if (done == pid) break;
        if (done < 0) return usage;
        usage.rssMegabytes.push_back(residentMegabytes(pid));
        std::this_thread::sleep_for(sampleEvery);
    }
    usage.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    usage.cpuSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    usage.peakMegabytes = static_cast<double>(ru.ru_maxrss) / 1024.0;
    return usage;
}

// A 10 s 1280x720 20 fps clip with a tone, made once and looped by both pushers.
std::string sourceClip() {
    const std::filesystem::path folder = TRV_BENCH_SCRATCH;
    std::filesystem::create_directories(folder);
    const std::string clip = (folder / "source-720p20.mp4").string();
    if (!std::filesystem::exists(clip)) {
        trv::test::RunProcess({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                               "testsrc2=size=1280x720:rate=20", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
                               "-t", "10", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                               "-ac", "1", clip},
                              120s);
    }
    return clip;
}

std::vector<std::string> qzpush(const std::string& clip, int seconds, const std::string& stream) {
    // Preset 6 is level 4 (1280x720, portrait: 720x1280) at 1.2 Mbit/s; at 20 fps here.
    return {TRV_QZPUSH_BINARY, "--url", g_server->publishUrl(stream), "--input", clip, "--duration",
            std::to_string(seconds), "--preset", "6", "--fps", "20", "--bitrate", "1200000", "--encoder", "hw"};
}

void BM_QZPushBesideFfmpeg(benchmark::State& state) {
    if (!g_server) {
        state.SkipWithError("no nginx with the RTMP module");
        return;
    }
    const int seconds = envSeconds("TRV_BENCH_SECONDS", 60);
    const std::string clip = sourceClip();
    for (auto _ : state) {
        const auto app = measure(qzpush(clip, seconds, trv::test::UniqueStreamName("bench_qzpush")));
        // ffmpeg at the push's settings (the same portrait picture size): libx264, AAC-LC
        // 64 kbit/s mono, FLV over RTMP, paced like a live source.
        const auto ffmpeg = measure({"ffmpeg", "-nostdin", "-v", "error", "-re", "-stream_loop", "-1", "-i", clip, "-t",
                                     std::to_string(seconds), "-c:v", "libx264", "-preset", "veryfast", "-tune",
                                     "zerolatency", "-b:v", "1200k", "-maxrate", "1200k", "-bufsize", "2400k", "-g", "40",
                                     "-vf", "scale=720:1280", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", "-ac", "1", "-f", "flv",
                                     g_server->publishUrl(trv::test::UniqueStreamName("bench_ffmpeg"))});
        if (!app.ok || !ffmpeg.ok) {
            state.SkipWithError("a push failed");
            return;
        }
        state.counters["seconds"] = seconds;
        state.counters["qzpush_cpu_s"] = app.cpuSeconds;
        state.counters["ffmpeg_cpu_s"] = ffmpeg.cpuSeconds;
        state.counters["cpu_ratio"] = ffmpeg.cpuSeconds > 0 ? app.cpuSeconds / ffmpeg.cpuSeconds : 0;
        state.counters["qzpush_peak_MB"] = app.peakMegabytes;
        state.counters["ffmpeg_peak_MB"] = ffmpeg.peakMegabytes;
    }
}
BENCHMARK(BM_QZPushBesideFfmpeg)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_QZPushSoak(benchmark::State& state) {
    const int seconds = envSeconds("TRV_BENCH_SOAK_SECONDS", 0);
    if (seconds <= 0) {
        state.SkipWithError("set TRV_BENCH_SOAK_SECONDS (600 for the 10-minute soak)");
        return;
    }
    if (!g_server) {
        state.SkipWithError("no nginx with the RTMP module");
        return;
    }
    const std::string clip = sourceClip();
    for (auto _ : state) {
        const auto app = measure(qzpush(clip, seconds, trv::test::UniqueStreamName("soak")), 5s);
        if (!app.ok || app.rssMegabytes.size() < 13) {
            state.SkipWithError("the soak push failed or was too short (at least 65 s)");
            return;
        }
        // Memory after the first minute (sample 12 at 60 s) against the largest later sample.
        const double atMinute = app.rssMegabytes[12];
        double later = atMinute;
        for (size_t i = 12; i < app.rssMegabytes.size(); ++i) later = std::max(later, app.rssMegabytes[i]);
        state.counters["rss_at_1min_MB"] = atMinute;
        state.counters["rss_max_after_MB"] = later;
        state.counters["growth_MB"] = later - atMinute;
        state.counters["peak_MB"] = app.peakMegabytes;
    }
}
BENCHMARK(BM_QZPushSoak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    g_server = trv::test::RtmpTestServer::startPrivate(TRV_BENCH_NGINX_STATE);
    benchmark::RunSpecifiedBenchmarks();
    if (g_server) g_server->stopPrivate();
    benchmark::Shutdown();
    return 0;
}
