// Audio half of the pipeline benchmark. The same 44.1 kHz mono PCM is pushed to a local nginx by
// the pipeline (audio pipeline manager, send loop and engine, with the software and with the
// converter AAC encoder) and by ffmpeg (AAC at the same bit rate, FLV over RTMP) in the same run.
// Reports CPU seconds per second of media, the ratio to ffmpeg, and the capture-to-send latency
// (p50, p99) of a segment fed at the pace of capture.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "BenchMeasures.h"
#include "BenchStreamConfig.h"
#include "ForwardingEngine.h"
#include "Platform/QuartzCore/CACurrentMediaTime.h"
#include "QZCommon/QZAudioParaCtxConfiguration.h"
#include "TRVCoder/TRVAVBaseTimer.h"
#include "TRVCoder/TRVAVSendManager.h"
#include "TRVCoder/TRVAudioCESManager.h"
#include "tests/support/rtmp/RtmpTestServer.h"

namespace {

constexpr size_t kBlockBytes = 2048;  // 1024 samples
constexpr double kBlockSeconds = 1024.0 / 44100.0;
constexpr size_t kCpuBlocks = 2584;      // 60 s of audio
constexpr size_t kLatencyBlocks = 216;   // 5 s, fed at the pace of capture
constexpr size_t kMaxInFlight = 100;     // blocks fed ahead of the engine (the encode queue holds 300)

std::optional<trv::test::RtmpTestServer> g_server;

// Speech-like test signal: two tones with a slow envelope and a little noise.
const std::vector<uint8_t>& pcm() {
    static const std::vector<uint8_t> samples = [] {
        std::vector<uint8_t> bytes(kCpuBlocks * kBlockBytes);
        std::mt19937 noise(7);
        std::normal_distribution<double> gauss(0.0, 300.0);
        for (size_t i = 0; i < bytes.size() / 2; ++i) {
            const double t = static_cast<double>(i) / 44100.0;
            const double envelope = 0.6 + 0.4 * std::sin(2.0 * M_PI * 0.7 * t);
            const double v = envelope * (7000.0 * std::sin(2.0 * M_PI * 220.0 * t) + 3000.0 * std::sin(2.0 * M_PI * 1320.0 * t)) +
                             gauss(noise);
            const auto s = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
            bytes[2 * i] = static_cast<uint8_t>(s & 0xFF);
            bytes[2 * i + 1] = static_cast<uint8_t>((s >> 8) & 0xFF);
        }
        return bytes;
    }();
    return samples;
}

// The push engine with a counter of audio sends and the capture-to-send latency of each.
class MeasuringEngine : public ForwardingEngine {
public:
    using ForwardingEngine::ForwardingEngine;

    bool waitForAudioSends(size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return audioSends_ >= count; });
    }
    std::vector<double> latencies() {
        std::lock_guard lock(mutex_);
        return latencies_;
    }

    uint32_t AudioAvcStreaming(const uint8_t* data, int length, int64_t timestamp) override {
        const uint32_t result = ForwardingEngine::AudioAvcStreaming(data, length, timestamp);
        const double sentMs = CACurrentMediaTime() * 1000.0 - static_cast<double>(TRVAVBaseTimer::shareInstance()->queryBaseTime());
        std::lock_guard lock(mutex_);
        latencies_.push_back(sentMs - static_cast<double>(timestamp));
        ++audioSends_;
        changed_.notify_all();
        return result;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t audioSends_ = 0;
    std::vector<double> latencies_;
};

struct PipelineRun {
    bool ok = false;
    double cpuSeconds = 0;
    std::vector<double> latencies;
};

// One push of `blocks` PCM blocks through the pipeline; paced feeds at the pace of capture,
// otherwise as fast as the pipeline takes them.
PipelineRun pushWithPipeline(bool hardware, size_t blocks, bool paced) {
    PipelineRun run;
    std::unique_ptr<IMediaLiveStream> inner;
    CreateMediaLiveStream(inner, nullptr, nullptr);
    MeasuringEngine engine(std::move(inner));
    const std::string url = g_server->publishUrl(trv::test::UniqueStreamName("bench_pipeline_audio"));
    if (engine.InitOutMedia(url.c_str(), QZ_OUT_FMT_RTMP, QZ_HAVE_AUDIO, QosControlMessage{}, nullptr) != QZ_OK) return run;

    auto sender = TRVAVSendManager::shareInstance();
    auto manager = TRVAudioCESManager::initWithAudioEncode(hardware, *QZAudioParaCtxConfiguration::defaultAudioConfiguration());
    if (!manager) return run;
    TRVAVBaseTimer::shareInstance()->startLiving();
    manager->startAudioLiveStream(&engine);
    sender->startAVLiveStream(&engine, MakeBenchStreamConfig(0));

    const double before = cpuSeconds(RUSAGE_SELF);
    const auto begin = std::chrono::steady_clock::now();
    const uint8_t* data = pcm().data();
    bool fed = true;
    for (size_t i = 0; i < blocks && fed; ++i) {
        if (paced)
            std::this_thread::sleep_until(begin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                      std::chrono::duration<double>(static_cast<double>(i) * kBlockSeconds)));
        else if (i >= kMaxInFlight)
            fed = engine.waitForAudioSends(i - kMaxInFlight + 1);
        manager->inputRecordData(data + (i % kCpuBlocks) * kBlockBytes, kBlockBytes);
    }
    run.ok = fed && engine.waitForAudioSends(blocks);
    run.cpuSeconds = cpuSeconds(RUSAGE_SELF) - before;
    run.latencies = engine.latencies();

    std::promise<void> managerStopped, senderStopped;
    manager->stopAudioLiveStream([&] { managerStopped.set_value(); });
    managerStopped.get_future().wait();
    sender->stopAVLiveStream([&] { senderStopped.set_value(); });
    senderStopped.get_future().wait();
    TRVAVBaseTimer::shareInstance()->stopLiving();
    engine.UnitOutMedia();
    DestroyMediaLiveStream(engine.inner());
    return run;
}

// ffmpeg CPU seconds for encoding the same PCM to AAC at the same bit rate and pushing it; negative on failure.
double pushWithFfmpeg(const std::string& pcmPath) {
    return ffmpegCpuSeconds({"ffmpeg", "-nostdin", "-v", "error", "-f", "s16le", "-ar", "44100", "-ac", "1", "-i", pcmPath,
                             "-c:a", "aac", "-b:a", "64k", "-f", "flv",
                             g_server->publishUrl(trv::test::UniqueStreamName("bench_ffmpeg_audio"))});
}

std::string writePcmFile() {
    std::filesystem::create_directories(TRV_BENCH_SCRATCH);
    const std::string path = std::string(TRV_BENCH_SCRATCH) + "/tone_44100_mono.s16le";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(pcm().data()), static_cast<std::streamsize>(pcm().size()));
    return out ? path : std::string();
}

void BM_AudioPipelineCpu(benchmark::State& state) {
    const bool hardware = state.range(0) != 0;
    const std::string pcmPath = writePcmFile();
    if (!g_server || pcmPath.empty()) {
        state.SkipWithError(g_server ? "the PCM file could not be written" : "nginx did not start");
        return;
    }
    const double mediaSeconds = static_cast<double>(kCpuBlocks) * kBlockSeconds;
    double pipelineCpu = 0;
    double ffmpegCpu = 0;
    int runs = 0;
    for (auto _ : state) {
        const PipelineRun run = pushWithPipeline(hardware, kCpuBlocks, false);
        const double f = pushWithFfmpeg(pcmPath);
        if (!run.ok || f < 0) {
            state.SkipWithError("a push failed");
            return;
        }
        pipelineCpu += run.cpuSeconds;
        ffmpegCpu += f;
        ++runs;
    }
    state.SetLabel(hardware ? "converter encoder" : "software encoder");
    state.counters["media_s"] = mediaSeconds;
    state.counters["pipeline_cpu_s_per_media_s"] = pipelineCpu / runs / mediaSeconds;
    state.counters["ffmpeg_cpu_s_per_media_s"] = ffmpegCpu / runs / mediaSeconds;
    state.counters["pipeline_over_ffmpeg"] = ffmpegCpu > 0 ? pipelineCpu / ffmpegCpu : 0;
}
BENCHMARK(BM_AudioPipelineCpu)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AudioCaptureToSendLatency(benchmark::State& state) {
    const bool hardware = state.range(0) != 0;
    if (!g_server) {
        state.SkipWithError("nginx did not start");
        return;
    }
    std::vector<double> latencies;
    std::vector<double> steady;  // after the first second, which includes publishing the stream
    const size_t firstSecond = static_cast<size_t>(1.0 / kBlockSeconds);
    for (auto _ : state) {
        const PipelineRun run = pushWithPipeline(hardware, kLatencyBlocks, true);
        if (!run.ok) {
            state.SkipWithError("a push failed");
            return;
        }
        latencies.insert(latencies.end(), run.latencies.begin(), run.latencies.end());
        if (run.latencies.size() > firstSecond)
            steady.insert(steady.end(), run.latencies.begin() + static_cast<std::ptrdiff_t>(firstSecond), run.latencies.end());
    }
    state.SetLabel(hardware ? "converter encoder" : "software encoder");
    state.counters["latency_p50_ms"] = percentile(latencies, 0.50);
    state.counters["latency_p99_ms"] = percentile(latencies, 0.99);
    state.counters["steady_p50_ms"] = percentile(steady, 0.50);
    state.counters["steady_p99_ms"] = percentile(steady, 0.99);
    state.counters["sends"] = static_cast<double>(latencies.size());
}
BENCHMARK(BM_AudioCaptureToSendLatency)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return runPipelineBenchmarks(argc, argv, g_server, TRV_BENCH_NGINX_STATE); }
