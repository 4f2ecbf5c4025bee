// Pushes a few thousand pre-encoded frames through the engine to a local nginx as fast as the
// engine allows and reports CPU time per megabyte sent, beside ffmpeg copying the same encoded
// streams to the same server (-c copy -f flv) in the same run.

#include "LiveStreaming/src/nMediaLiveStreaming.h"
#include "tests/support/rtmp/EncodedClip.h"
#include "tests/support/rtmp/ProcessRunner.h"
#include "tests/support/rtmp/RtmpTestServer.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>
#include <memory>
#include <optional>

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kFps = 25;
constexpr double kSeconds = 100.0;  // 2500 video frames, about 4300 audio frames

// Adds user and system time from the same getrusage read, summing the seconds and the microseconds
// separately so a carry is still counted: 1 s + 0 s and 700000 µs + 400000 µs give 2.1 s.
// RUSAGE_SELF covers every thread of this process. RUSAGE_CHILDREN covers only children that have
// ended and been waited for.
double cpuSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Stays empty when main could not start nginx, and the benchmark then skips itself. It is filled
// before any benchmark runs.
std::optional<trv::test::RtmpTestServer> g_server;

// Counts only the encoded frame bytes, without FLV or RTMP framing, in units of 1024 × 1024 bytes.
// For example, 5242880 bytes give 5.0, so the per-megabyte counters are per payload mebibyte.
double payloadMegabytes(const trv::test::EncodedClip& clip)
{
    size_t bytes = 0;
    for (const auto& f : clip.video)
        bytes += f.data.size();
    for (const auto& f : clip.audio)
        bytes += f.data.size();
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// Engine CPU seconds for one push of the whole clip; negative on failure.
double pushWithEngine(const trv::test::EncodedClip& clip, const std::string& url)
{
    // Read before the engine is created, so engine setup, the connection and the teardown at the
    // end all count toward the push's CPU.
    const double before = cpuSeconds(RUSAGE_SELF);
    std::unique_ptr<IMediaLiveStream> engine;
    CreateMediaLiveStream(engine, nullptr, nullptr);
    QosControlMessage qos;
    qos.qos_type = 1;
    // A nonzero return from any setup step or any send turns the whole push into -1, which makes
    // the benchmark skip.
    if (engine->InitOutMedia(url.c_str(), QZ_OUT_FMT_RTMP, QZ_HAVE_AV, qos, nullptr) != 0)
        return -1;
    SVideoParamContext video;
    // Starts from the engine's defaults and then overrides only the size and frame rate from the
    // clip, so they match the pre-encoded stream.
    engine->GetDefaultVideoParamCtx(&video);
    video.width = video.encodeWidth = clip.width;
    video.height = video.encodeHeight = clip.height;
    video.framerate = clip.fps;
    video.bitrate = 2000000;
    SAudioParamContext audio;
    engine->GetDefaultAudioParamCtx(&audio);
    engine->InitVideoStream(&video);
    if (engine->InitAudioStream(&audio) != 0)
        return -1;
    // Merges the two timestamp-ordered lists into one send order, and audio wins ties. With audio
    // at 0, 23 and 46 and video at 0 and 40, the order is A0 V0 A23 V40 A46. When one list runs
    // out, the other drains.
    size_t v = 0, a = 0;
    while (v < clip.video.size() || a < clip.audio.size()) {
        uint32_t result;
        if (a < clip.audio.size() && (v >= clip.video.size() || clip.audio[a].timestamp <= clip.video[v].timestamp)) {
            const auto& f = clip.audio[a++];
            result = engine->AudioAvcStreaming(f.data.data(), static_cast<int>(f.data.size()), f.timestamp);
        } else {
            const auto& f = clip.video[v++];
            // Every video frame goes out with a zero cts and without SEI or text.
            result = engine->VideoAvcStreaming(f.data.data(), static_cast<int>(f.data.size()), f.timestamp, 0, false,
                                               nullptr, nullptr);
        }
        if (result != 0)
            return -1;
    }
    // Teardown runs before the second CPU read, so closing the stream is counted as well.
    engine->UnitOutMedia();
    DestroyMediaLiveStream(engine);
    return cpuSeconds(RUSAGE_SELF) - before;
}

// ffmpeg CPU seconds for copying the same elementary streams to the server; negative on failure.
double pushWithFfmpeg(const trv::test::EncodedClip& clip, const std::string& url)
{
    const double before = cpuSeconds(RUSAGE_CHILDREN);
    // Because the raw h264 input carries no timing of its own, -r before -i gives it the clip's
    // rate. The -map options take video from the first input and audio from the second, and -c
    // copy only remuxes, so ffmpeg does the same non-encoding work as the engine.
    const auto run = trv::test::RunProcess({"ffmpeg", "-nostdin", "-v", "error", "-r", std::to_string(clip.fps), "-f",
                                            "h264", "-i", clip.h264Path, "-f", "aac", "-i", clip.aacPath, "-map", "0:v",
                                            "-map", "1:a", "-c", "copy", "-f", "flv", url},
                                           std::chrono::minutes(5));
    if (run.exitCode != 0) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", run.err.c_str());
        return -1;
    }
    // The difference covers ffmpeg only once it has been reaped before this second read.
    return cpuSeconds(RUSAGE_CHILDREN) - before;
}

void BM_PushCpuPerMegabyte(benchmark::State& state)
{
    // A non-empty error means the clip could not be produced.
    const auto& clip = trv::test::EncodedClip::get(kWidth, kHeight, kFps, kSeconds);
    if (!clip.error.empty() || !g_server) {
        state.SkipWithError(g_server ? clip.error.c_str() : "nginx did not start");
        return;
    }
    // Computed once, since every run sends the same clip.
    const double megabytes = payloadMegabytes(clip);
    double engineCpu = 0, ffmpegCpu = 0;
    int runs = 0;
    for (auto _ : state) {
        // Each push publishes under a name from UniqueStreamName with its own prefix.
        const double e = pushWithEngine(clip, g_server->publishUrl(trv::test::UniqueStreamName("bench_engine")));
        const double f = pushWithFfmpeg(clip, g_server->publishUrl(trv::test::UniqueStreamName("bench_ffmpeg")));
        // A failure on either side stops the benchmark without setting any counters.
        if (e < 0 || f < 0) {
            state.SkipWithError("a push failed");
            return;
        }
        engineCpu += e;
        ffmpegCpu += f;
        ++runs;
    }
    state.counters["MB_sent"] = megabytes;
    state.counters["frames"] = static_cast<double>(clip.video.size() + clip.audio.size());
    // The total is averaged over runs, scaled to milliseconds and divided by the payload size. For
    // example, 0.9 s over 3 runs of 6 MiB gives 0.9 × 1000 / 3 / 6 = 50 ms per MB.
    state.counters["engine_cpu_ms_per_MB"] = engineCpu * 1000.0 / runs / megabytes;
    state.counters["ffmpeg_cpu_ms_per_MB"] = ffmpegCpu * 1000.0 / runs / megabytes;
    // Reports 0 instead of dividing when ffmpeg used no measurable CPU.
    state.counters["engine_over_ffmpeg"] = ffmpegCpu > 0 ? engineCpu / ffmpegCpu : 0;
}
// Iterations(3) fixes the loop at three passes, so runs is 3, and UseRealTime reports wall-clock
// time.
BENCHMARK(BM_PushCpuPerMegabyte)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // The server must be started before the benchmarks run, because they read g_server. An empty
    // result makes every benchmark skip.
    g_server = trv::test::RtmpTestServer::startPrivate(TRV_BENCH_NGINX_STATE);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_server)
        g_server->stopPrivate();
    return 0;
}
