// The camera road on the direct path: the simulated camera (lavfi's moving test source through
// the real capture code) at 30 fps, the camera input, the video module and the processing module
// up to the encode hand-over, at 640x480, 1280x720 and 1920x1080 (landscape, NV12 full range, no
// crop).
//
// Per size:
//   BM_CameraToEncodeHandOver: latency_p50_ms / latency_p99_ms from the camera frame's time stamp
//     (taken when the capture path has the picture in its pixel buffer) to the encode hand-over;
//     fps delivered; cpu_ms_per_frame: process CPU time per handed-over frame (the test source's
//     own drawing, the conversion, the camera input, the processing module and GL driver threads).
//   BM_CameraCaptureOnly: the same camera with only the capture session and a data-output
//     delegate: what the simulated camera and its conversion cost by themselves.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "Platform/AVFoundation/AVCaptureSession.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Video/TRVVideoMProcessor/Base/TRVConfigurationManager.h"
#include "Video/VideoModule/TRVVideoModule/TRVVideoManager.h"
#include "Video/VideoModule/TRVVideoModule/TRVVideoModuleDefine.h"

namespace {

constexpr int kFrames = 90;  // three seconds of camera per size
constexpr int kWarmUp = 15;

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double nowSeconds() { return static_cast<double>(dispatch_monotonic_now_ns()) * 1e-9; }

// Frame times (seconds on the monotonic clock) and their arrival.
class Recorder {
public:
    void record(CMTime frameTime) {
        const double latency = nowSeconds() - CMTimeGetSeconds(frameTime);
        std::lock_guard lock(mutex_);
        latencies_.push_back(latency * 1000.0);
        changed_.notify_all();
    }
    bool waitFor(size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return latencies_.size() >= count; });
    }
    std::vector<double> latencies() {
        std::lock_guard lock(mutex_);
        return latencies_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<double> latencies_;
};

class EncodeSink : public TRVVideoModuleDelegate, public Recorder {
public:
    void didOutputVideoModuleEncodePixelBuffer(const CVPixelBufferRef&, CMTime frameTime) override { record(frameTime); }
};

class OutputSink : public AVCaptureVideoDataOutputSampleBufferDelegate, public Recorder {
public:
    void captureOutputDidOutputSampleBuffer(AVCaptureVideoDataOutput*, const CMSampleBufferRef& buffer,
                                            AVCaptureConnection*) override {
        record(CMSampleBufferGetPresentationTimeStamp(buffer));
    }
};

int64_t qualityOf(int64_t height) {
    if (height >= 1080) return TRVVideoStreamingQualitySuperHigh;
    if (height >= 720) return TRVVideoStreamingQualitySuper;
    return TRVVideoStreamingQualityNormal;
}

void useSimulatedCameras() {
    AVCaptureDevice::setDevices(
        {AVCaptureDevice::make("bench.back", "Bench Back", AVCaptureDevicePositionBack, {"lavfi", ""}),
         AVCaptureDevice::make("bench.front", "Bench Front", AVCaptureDevicePositionFront, {"lavfi", ""})});
}

// Runs the iterations over the frames the recorder collects and sets the counters.
void measure(benchmark::State& state, Recorder& recorder) {
    if (!recorder.waitFor(kWarmUp)) {
        state.SkipWithError("the camera delivered no frames");
        return;
    }
    const size_t first = recorder.latencies().size();
    const double cpuBefore = processCpuSeconds();
    const double wallBefore = nowSeconds();
    size_t expected = first;
    for (auto _ : state) {
        if (!recorder.waitFor(++expected)) {
            state.SkipWithError("the camera stopped delivering");
            return;
        }
        state.SetIterationTime(recorder.latencies()[expected - 1] / 1000.0);
    }
    const double wall = nowSeconds() - wallBefore;
    const double cpu = processCpuSeconds() - cpuBefore;
    auto latencies = recorder.latencies();
    latencies.erase(latencies.begin(), latencies.begin() + static_cast<std::ptrdiff_t>(first));
    latencies.resize(expected - first);
    std::sort(latencies.begin(), latencies.end());
    const auto percentile = [&](double p) {
        return latencies[std::min(latencies.size() - 1, static_cast<size_t>(p * static_cast<double>(latencies.size())))];
    };
    const double frames = static_cast<double>(latencies.size());
    state.counters["latency_p50_ms"] = percentile(0.50);
    state.counters["latency_p99_ms"] = percentile(0.99);
    state.counters["fps"] = frames / wall;
    state.counters["cpu_ms_per_frame"] = cpu * 1000.0 / frames;
}

void BM_CameraToEncodeHandOver(benchmark::State& state) {
    useSimulatedCameras();
    auto ctx = TRVVideoModuleParaCtx::defaultVideoParaCtx();
    ctx->setInputType(TRVVideoInputTypeCamera);
    ctx->setVideoFps(30);
    ctx->setVideoStreamingQuality(qualityOf(state.range(1)));
    ctx->setVideoCameraOrientation(TRVVideoCameraOrientationRight);
    ctx->setVideoOutputMode(TRVVideoOutputModeYUV_420F);
    ctx->setScaleMode(0);
    ctx->setIsSupportedFilter(false);
    std::shared_ptr<TRVVideoManager> manager;
    dispatch_sync(dispatch_get_main_queue(), [&] { manager = TRVVideoManager::initWithParaCtx(ctx); });
    if (!manager) {
        state.SkipWithError("no video module (no camera or no GL context?)");
        return;
    }
    auto sink = std::make_shared<EncodeSink>();
    manager->setDelegate(sink);
    manager->start();
    measure(state, *sink);
    manager->stop();
    dispatch_sync(dispatch_get_main_queue(), [&] { manager.reset(); });
    dispatch_sync(TRVConfigurationManager::sharedConfigurationManager()->mpQueue(), [] {});
    AVCaptureDevice::resetDevices();
}

void BM_CameraCaptureOnly(benchmark::State& state) {
    useSimulatedCameras();
    auto session = std::make_shared<AVCaptureSession>();
    auto device = AVCaptureDevice::devices().front();
    session->beginConfiguration();
    session->setSessionPreset(qualityOf(state.range(1)) == TRVVideoStreamingQualitySuperHigh ? AVCaptureSessionPreset1920x1080
                              : qualityOf(state.range(1)) == TRVVideoStreamingQualitySuper ? AVCaptureSessionPresetiFrame1280x720
                                                                                            : AVCaptureSessionPreset640x480);
    session->addInput(AVCaptureDeviceInput::deviceInputWithDevice(device, nullptr));
    auto output = std::make_shared<AVCaptureVideoDataOutput>();
    output->setVideoSettings({kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, true});
    auto sink = std::make_shared<OutputSink>();
    output->setSampleBufferDelegate(sink, dispatch_queue_create("bench.camera.frames"));
    session->addOutput(output);
    session->commitConfiguration();
    session->startRunning();
    measure(state, *sink);
    session->stopRunning();
    AVCaptureDevice::resetDevices();
}

BENCHMARK(BM_CameraToEncodeHandOver)
    ->Args({640, 480})
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kFrames);

BENCHMARK(BM_CameraCaptureOnly)
    ->Args({640, 480})
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kFrames);

} // namespace
