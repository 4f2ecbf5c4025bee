// Offer-to-sink latency of the filter stage (the time from a camera frame's offer to the filtered
// pixel buffer at the render delegate), and at 20 and 30 fps the frames the camera node accepts
// and drops; filter types 0 (pass-through), 1 (sepia) and 2 (look-up and smoothing).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "ImageGraph/IGContext.h"
#include "ImageGraph/IGFramebufferCache.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVGIVideoProcessor.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUVideoUtil.h"

namespace {

using Clock = std::chrono::steady_clock;

// CPU seconds of the whole process so far: the stage's bands run on the global queue's threads.
double processCPUSeconds() {
    // Seconds plus nanoseconds × 1e-9; the difference of two readings is the CPU time spent
    // between them.
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Render delegate that records each delivered buffer's time value with its arrival time; arrived
// is read by BM_PacedOffers under the same mutex.
class Sink : public TRVGIVideoProcessorRenderDelegate {
public:
    void didOutputGPUImageVideoRenderPixelBuffer(const CVPixelBufferRef&, CMTime time) override {
        std::lock_guard lock(mutex);
        arrived.push_back({time.value, Clock::now()});
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<int64_t, Clock::time_point>> arrived;
};

// Makes a bi-planar 4:2:0 frame filled with the byte (x + 3y + 50·plane) & 0xff, e.g. x 10, y 2 in
// plane 1 → 66, with x running over the whole stride, padding included. The presentation time is
// index/30, and BM_PacedOffers reads the sink's time value back as this index.
CMSampleBufferRef frame(int width, int height, int64_t index) {
    CVPixelBufferRef buffer;
    CVPixelBufferCreate(static_cast<size_t>(width), static_cast<size_t>(height),
                        kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr, &buffer);
    CVPixelBufferLockBaseAddress(buffer, 0);
    for (size_t plane = 0; plane < 2; ++plane) {
        auto* base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, plane));
        const size_t stride = CVPixelBufferGetBytesPerRowOfPlane(buffer, plane);
        for (size_t y = 0; y < CVPixelBufferGetHeightOfPlane(buffer, plane); ++y) {
            for (size_t x = 0; x < stride; ++x) base[y * stride + x] = static_cast<uint8_t>((x + y * 3 + plane * 50) & 0xff);
        }
    }
    CVPixelBufferUnlockBaseAddress(buffer, 0);
    CMSampleBufferRef sample;
    CreateSampleBuffer(buffer, &sample, CMSampleTimingInfo{CMTimeMake(1, 30), CMTimeMake(index, 30), kCMTimeInvalid});
    return sample;
}

// Nearest rank on a copy, without interpolation: index min(n−1, ⌊p·n⌋), e.g. 60 values give index
// 30 for p 0.5 and 59, the largest, for p 0.99; 0 when empty.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Default parameters with only the filter type changed, and the sink as render delegate.
TRVGIVideoProcessorPtr makeStage(long type, const std::shared_ptr<Sink>& sink) {
    auto param = TRVVideoPreProcessorParaCtx::defaultVideoPreProcessorParaCtx();
    param->filterType = type;
    auto stage = TRVGIVideoProcessor::create(param, {});
    stage->setRenderDelegate(sink);
    return stage;
}

// One frame at a time, back to back: the stage's own latency.
void BM_OfferToSinkLatency(benchmark::State& state) {
    // Arguments are (filter type, width, height), as registered by sizes.
    const long type = state.range(0);
    const int width = static_cast<int>(state.range(1)), height = static_cast<int>(state.range(2));
    auto sink = std::make_shared<Sink>();
    auto stage = makeStage(type, sink);
    std::vector<double> latencies;
    int64_t index = 0;
    auto& cache = IGContext::sharedImageProcessingContext().framebufferCache();
    size_t liveAfterWarmUp = 0;
    double cpu = 0;
    for (auto _ : state) {
        // Building the frame is kept out of the timed region.
        state.PauseTiming();
        const auto sample = frame(width, height, ++index);
        state.ResumeTiming();
        const auto start = Clock::now();
        const double cpuStart = processCPUSeconds();
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        // The iteration blocks until the completion passed here runs, so one frame at a time is in
        // flight.
        stage->videoCamera()->processVideoSampleBuffer(sample, [&] {
            std::lock_guard lock(m);
            done = true;
            cv.notify_all();
        });
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return done; });
        // The first frame's CPU time is left out, matching the divisor of frames after the first.
        if (index > 1) cpu += processCPUSeconds() - cpuStart;
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // The live framebuffer count after frame 3 is the baseline, so allocations during the
        // first frames are not counted, e.g. 12 here and 12 at the end → 0.
        if (index == 3) liveAfterWarmUp = cache.liveFramebufferCount();
    }
    state.counters["p50_ms"] = percentile(latencies, 0.5);
    // With 60 iterations this is index 59, the largest latency, which can be the first frame.
    state.counters["p99_ms"] = percentile(latencies, 0.99);
    // The first frame sets the stage up (buffers, tables): the tail of a short run.
    state.counters["first_ms"] = latencies.empty() ? 0 : latencies.front();
    // Process CPU per frame after the first, all threads together (the frames are made outside).
    state.counters["cpu_ms"] = latencies.size() > 1 ? 1000 * cpu / static_cast<double>(latencies.size() - 1) : 0;
    state.counters["framebuffers_grown"] =
        static_cast<double>(cache.liveFramebufferCount()) - static_cast<double>(liveAfterWarmUp);
}

// Offers at a camera's pace for two seconds: frames accepted (delivered) and dropped.
void BM_PacedOffers(benchmark::State& state) {
    const long type = state.range(0);
    const int width = static_cast<int>(state.range(1)), height = static_cast<int>(state.range(2));
    const int fps = static_cast<int>(state.range(3));
    for (auto _ : state) {
        // A new sink and stage for every run, so each run includes set-up.
        auto sink = std::make_shared<Sink>();
        auto stage = makeStage(type, sink);
        // Offer period in microseconds, e.g. 30 fps → 33,333, 20 fps → 50,000.
        const auto period = std::chrono::microseconds(1000000 / fps);
        std::vector<Clock::time_point> offeredAt;
        int accepted = 0, dropped = 0;
        // Deadlines advance by a fixed period from the start, so building a frame does not delay
        // later offers unless it takes longer than a whole period.
        auto next = Clock::now();
        for (int i = 0; i < 2 * fps; ++i) {
            // Index i is also the frame's time value, used below to find its offer time.
            const auto sample = frame(width, height, i);
            std::this_thread::sleep_until(next);
            offeredAt.push_back(Clock::now());
            // Offered without a completion: 0 counts as accepted, anything else as dropped.
            if (stage->videoCamera()->processVideoSampleBuffer(sample) == 0) {
                ++accepted;
            } else {
                ++dropped;
            }
            next += period;
        }
        // Runs an empty job synchronously on the video processing queue before the sink is read.
        runSynchronouslyOnVideoProcessingQueue([] {});
        std::vector<double> latencies;
        {
            std::lock_guard lock(sink->mutex);
            // Latency is the arrival time minus the offer time of the frame whose index equals the
            // arrival's time value.
            for (const auto& [value, at] : sink->arrived) {
                latencies.push_back(
                    std::chrono::duration<double, std::milli>(at - offeredAt[static_cast<size_t>(value)]).count());
            }
        }
        state.counters["accepted"] = accepted;
        state.counters["dropped"] = dropped;
        state.counters["p50_ms"] = percentile(latencies, 0.5);
        state.counters["p99_ms"] = percentile(latencies, 0.99);
    }
}

// Three filter types at two sizes, plus one portrait case: seven configurations.
void sizes(benchmark::internal::Benchmark* b) {
    for (long type : {0L, 1L, 2L}) {
        b->Args({type, 640, 480});
        b->Args({type, 1280, 720});
    }
    // The default look at the 1080p push's portrait size.
    b->Args({2, 1080, 1920});
}

// 3 types × 2 sizes × 2 rates: twelve configurations.
void paced(benchmark::internal::Benchmark* b) {
    for (long type : {0L, 1L, 2L}) {
        for (long fps : {20L, 30L}) {
            b->Args({type, 640, 480, fps});
            b->Args({type, 1280, 720, fps});
        }
    }
}

}  // namespace

// Wall-clock time, because the stage's work runs on other threads; a fixed 60 frames per
// configuration, and one two-second run each for the paced case.
BENCHMARK(BM_OfferToSinkLatency)->Apply(sizes)->Iterations(60)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PacedOffers)->Apply(paced)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
