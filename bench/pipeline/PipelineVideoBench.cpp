// Video half of the pipeline benchmark. The same raw 1280x720 NV12 frames at 20 fps are pushed to
// a local nginx by the pipeline (video pipeline manager, send loop and engine; the hardware path
// on the libx264 compression session and the software path on OpenH264) and by ffmpeg (libx264
// with the compression session's settings: preset veryfast, the same bit rate, B-frames, key-frame
// interval and real-time options, FLV over RTMP) in the same run. The pipeline is fed at the pace
// of capture. Reports CPU seconds per second of media, the ratio to ffmpeg, and the
// capture-to-send latency (p50, p99).

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "BenchMeasures.h"
#include "BenchStreamConfig.h"
#include "ForwardingEngine.h"
#include "Platform/QuartzCore/CACurrentMediaTime.h"
#include "QZCommon/QZVideoParaCtxConfiguration.h"
#include "TRVCoder/TRVAVBaseTimer.h"
#include "TRVCoder/TRVAVSendManager.h"
#include "TRVCoder/TRVVideoCESManager.h"
#include "tests/support/h264/TestPictures.h"
#include "tests/support/rtmp/RtmpTestServer.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFps = 20;
constexpr int64_t kBitrate = 1200000;
constexpr int kDistinctFrames = 40;  // cycled; ffmpeg loops the same file
constexpr int kLoops = 5;
constexpr int kFrames = kDistinctFrames * kLoops;  // 10 s of video

std::optional<trv::test::RtmpTestServer> g_server;

const std::vector<CVPixelBufferRef>& frames() {
    static const std::vector<CVPixelBufferRef> pictures = [] {
        std::vector<CVPixelBufferRef> v;
        for (int i = 0; i < kDistinctFrames; ++i)
            v.push_back(trv::test::MakeTestPixelBuffer(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, kWidth, kHeight, i * 3));
        return v;
    }();
    return pictures;
}

// The push engine with a counter of video sends and the capture-to-send latency of each.
class MeasuringEngine : public ForwardingEngine {
public:
    using ForwardingEngine::ForwardingEngine;

    bool waitForVideoSends(size_t count, std::chrono::seconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return videoSends_ >= count; });
    }
    size_t videoSends() {
        std::lock_guard lock(mutex_);
        return videoSends_;
    }
    std::vector<double> latencies() {
        std::lock_guard lock(mutex_);
        return latencies_;
    }

    uint32_t VideoAvcStreaming(const uint8_t* data, int length, int64_t timestamp, int64_t cts, bool sei,
                               const char* timestampText, const char* customText) override {
        const uint32_t result =
            ForwardingEngine::VideoAvcStreaming(data, length, timestamp, cts, sei, timestampText, customText);
        const double sentMs =
            CACurrentMediaTime() * 1000.0 - static_cast<double>(TRVAVBaseTimer::shareInstance()->queryBaseTime());
        // The capture stamp is the presentation time (stamp + cts) less the constant shift the
        // encoder applies to it; the first frame sent is the first captured, stamped 0.
        const double presentation = static_cast<double>(timestamp + cts);
        std::lock_guard lock(mutex_);
        if (videoSends_ == 0) firstPresentation_ = presentation;
        latencies_.push_back(sentMs - (presentation - firstPresentation_));
        ++videoSends_;
        changed_.notify_all();
        return result;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t videoSends_ = 0;
    double firstPresentation_ = 0;
    std::vector<double> latencies_;
};

struct PipelineRun {
    bool ok = false;
    double cpuSeconds = 0;
    size_t sends = 0;
    std::vector<double> latencies;
};

std::shared_ptr<QZVideoParaCtxConfiguration> benchConfiguration() {
    auto config = QZVideoParaCtxConfiguration::defaultVideoConfiguration(6);  // 1280 x 720
    config->fps = kFps;
    config->bitrate = kBitrate;
    config->interfaceOrientation = QZ_CAMERA_ORIENTATION_RIGHT;  // landscape
    config->isUseHwBFrame = true;
    return config;
}

// One push of the frames through the pipeline, fed at the pace of capture.
PipelineRun pushWithPipeline(bool hardware) {
    PipelineRun run;
    std::unique_ptr<IMediaLiveStream> inner;
    CreateMediaLiveStream(inner, nullptr, nullptr);
    MeasuringEngine engine(std::move(inner));
    const std::string url = g_server->publishUrl(trv::test::UniqueStreamName("bench_pipeline_video"));
    if (engine.InitOutMedia(url.c_str(), QZ_OUT_FMT_RTMP, QZ_HAVE_VIDEO, QosControlMessage{}, nullptr) != QZ_OK) return run;

    TRVAVSendManager::destoryInstance();
    auto sender = TRVAVSendManager::shareInstance();
    auto manager = TRVVideoCESManager::initWithVideoConfiguration(benchConfiguration(), hardware);
    if (!manager || manager->isUseHwEncoder() != hardware) return run;
    const auto& pictures = frames();
    TRVAVBaseTimer::shareInstance()->startLiving();
    manager->startVideoLiveStream(&engine);
    sender->startAVLiveStream(&engine, MakeBenchStreamConfig(1));

    const double before = cpuSeconds(RUSAGE_SELF);
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) {
        std::this_thread::sleep_until(begin + std::chrono::milliseconds(i * 1000 / kFps));
        manager->captureSampleBuffer(trv::test::WrapPixelBuffer(pictures[i % kDistinctFrames], i * 1000 / kFps));
    }
    // What the encoder still holds is lost at the stop; the rest must have been sent.
    engine.waitForVideoSends(kFrames - 4, std::chrono::seconds(10));
    run.cpuSeconds = cpuSeconds(RUSAGE_SELF) - before;
    run.sends = engine.videoSends();
    run.ok = run.sends >= size_t(kFrames - 4);
    run.latencies = engine.latencies();

    std::promise<void> managerStopped, senderStopped;
    manager->stopVideoLiveStream([&] { managerStopped.set_value(); });
    managerStopped.get_future().wait();
    sender->stopAVLiveStream([&] { senderStopped.set_value(); });
    senderStopped.get_future().wait();
    TRVAVBaseTimer::shareInstance()->stopLiving();
    engine.UnitOutMedia();
    DestroyMediaLiveStream(engine.inner());
    TRVAVSendManager::destoryInstance();
    return run;
}

// ffmpeg CPU seconds for encoding the same frames with libx264 at the session's settings and
// pushing them; negative on failure.
double pushWithFfmpeg(const std::string& rawPath) {
    const std::string rate = std::to_string(kBitrate / 1000) + "k";
    return ffmpegCpuSeconds(
        {"ffmpeg", "-nostdin", "-v", "error", "-f", "rawvideo", "-pix_fmt", "nv12", "-s",
         std::to_string(kWidth) + "x" + std::to_string(kHeight), "-r", std::to_string(kFps), "-stream_loop",
         std::to_string(kLoops - 1), "-i", rawPath, "-c:v", "libx264", "-preset", "veryfast", "-profile:v", "high",
         "-b:v", rate, "-maxrate", rate, "-bufsize", rate, "-g", std::to_string(2 * kFps), "-x264-params",
         "bframes=2:b-pyramid=none:sliced-threads=1:sync-lookahead=0:rc-lookahead=2:mbtree=0", "-f", "flv",
         g_server->publishUrl(trv::test::UniqueStreamName("bench_ffmpeg_video"))});
}

std::string writeRawFile() {
    std::filesystem::create_directories(TRV_BENCH_SCRATCH);
    const std::string path = std::string(TRV_BENCH_SCRATCH) + "/frames_1280x720.nv12";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const auto& picture : frames()) {
        CVPixelBufferLockBaseAddress(picture, kCVPixelBufferLock_ReadOnly);
        for (size_t plane = 0; plane < 2; ++plane) {
            const auto* base = static_cast<const char*>(CVPixelBufferGetBaseAddressOfPlane(picture, plane));
            const size_t stride = CVPixelBufferGetBytesPerRowOfPlane(picture, plane);
            const size_t rows = CVPixelBufferGetHeightOfPlane(picture, plane);
            for (size_t row = 0; row < rows; ++row) out.write(base + row * stride, kWidth);
        }
        CVPixelBufferUnlockBaseAddress(picture, kCVPixelBufferLock_ReadOnly);
    }
    return out ? path : std::string();
}

void BM_VideoPipeline(benchmark::State& state) {
    const bool hardware = state.range(0) != 0;
    const std::string rawPath = writeRawFile();
    if (!g_server || rawPath.empty()) {
        state.SkipWithError(g_server ? "the raw frames could not be written" : "nginx did not start");
        return;
    }
    const double mediaSeconds = static_cast<double>(kFrames) / kFps;
    double pipelineCpu = 0;
    double ffmpegCpu = 0;
    int runs = 0;
    std::vector<double> latencies;
    for (auto _ : state) {
        const PipelineRun run = pushWithPipeline(hardware);
        const double f = pushWithFfmpeg(rawPath);
        if (!run.ok || f < 0) {
            state.SkipWithError("a push failed");
            return;
        }
        pipelineCpu += run.cpuSeconds;
        ffmpegCpu += f;
        latencies.insert(latencies.end(), run.latencies.begin(), run.latencies.end());
        ++runs;
    }
    state.SetLabel(hardware ? "hardware path (libx264 session)" : "software path (OpenH264)");
    state.counters["media_s"] = mediaSeconds;
    state.counters["pipeline_cpu_s_per_media_s"] = pipelineCpu / runs / mediaSeconds;
    state.counters["ffmpeg_x264_cpu_s_per_media_s"] = ffmpegCpu / runs / mediaSeconds;
    state.counters["pipeline_over_ffmpeg"] = ffmpegCpu > 0 ? pipelineCpu / ffmpegCpu : 0;
    state.counters["latency_p50_ms"] = percentile(latencies, 0.50);
    state.counters["latency_p99_ms"] = percentile(latencies, 0.99);
}
BENCHMARK(BM_VideoPipeline)->Arg(1)->Arg(0)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return runPipelineBenchmarks(argc, argv, g_server, TRV_BENCH_NGINX_STATE); }
