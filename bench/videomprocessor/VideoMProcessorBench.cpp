// The processing module from processVideoPixelBuffer to the encode hand-over, on NV12 camera-like
// frames at 640x480, 1280x720 and 1920x1080, on both roads: OpenGL ES on the headless Mesa
// context (road 0) and the CPU Metal implementation (road 1, system version 12); each with three
// kinds of work: plain (no preview wanted; on the OpenGL ES road the input is handed on), preview
// (a preview view shown: the picture is drawn for it) and watermark (no preview: the encode
// picture is drawn, marked and read back).
//
// Per size and road:
//   latency_p50_ms / latency_p99_ms: one frame handed over and its encode picture received;
//   fps: frames per second sustained with two frames in flight;
//   cpu_ms_per_frame: process CPU time (GPU driver threads included) per frame in that run;
//   allocs_per_frame / alloc_bytes_per_frame: heap allocations per frame in steady state (every
//   pixel buffer and texture comes from a pool; what remains is small bookkeeping).

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "Platform/CoreGraphics/CGImage.h"
#include "Platform/CoreVideo/CVPixelBuffer.h"
#include "Platform/UIKit/UIImage.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/UIKit/UIDevice.h"
#include "Video/TRVVideoMProcessor/Base/TRVConfigurationManager.h"
#include "Video/TRVVideoMProcessor/Base/TRVVideoMProcessor.h"

// ---- heap accounting for the whole program ----

// The replacement operators pair malloc with free themselves.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<uint64_t> gAllocations{0};
std::atomic<uint64_t> gAllocatedBytes{0};
}  // namespace

void* operator new(std::size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    gAllocatedBytes.fetch_add(size, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

CVPixelBufferRef makeNV12(int width, int height, int seed) {
    CVPixelBufferRef buffer;
    CVPixelBufferCreate(static_cast<size_t>(width), static_cast<size_t>(height),
                        kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr, &buffer);
    CVPixelBufferLockBaseAddress(buffer, 0);
    for (size_t plane = 0; plane < 2; ++plane) {
        auto* base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, plane));
        const size_t rows = CVPixelBufferGetHeightOfPlane(buffer, plane);
        const size_t stride = CVPixelBufferGetBytesPerRowOfPlane(buffer, plane);
        for (size_t y = 0; y < rows; ++y) {
            for (size_t x = 0; x < stride; ++x) base[y * stride + x] = static_cast<uint8_t>(x + y + seed * 16);
        }
    }
    CVPixelBufferUnlockBaseAddress(buffer, 0);
    return buffer;
}

// Counts encode hand-overs and keeps the hand-over time of each.
class Sink : public TRVVideoMProcessorDelegate {
public:
    void outputMProcessorPixelBuffer(const CVPixelBufferRef&, CMTime) override {
        const auto now = Clock::now();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lastAt_ = now;
            ++received_;
        }
        cond_.notify_all();
    }
    void outputMProcessorRender(const std::shared_ptr<MTLTexture>&) override {}
    void outputMProcessorGLRender(GLuint, CGSize, const std::shared_ptr<void>&) override {}
    bool isMProcessorPreviewWanted() const override { return previewWanted_; }
    void setPreviewWanted(bool wanted) { previewWanted_ = wanted; }

    // Waits until `count` encode pictures have come; the time of the last one.
    Clock::time_point waitFor(uint64_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait_for(lock, std::chrono::seconds(10), [&] { return received_ >= count; });
        return lastAt_;
    }
    uint64_t received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    uint64_t received_ = 0;
    Clock::time_point lastAt_;
    std::atomic<bool> previewWanted_{false};
};

enum Work : int64_t { kPlain = 0, kPreview = 1, kWaterMark = 2 };

void BM_ProcessToEncodeHandOver(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const bool metal = state.range(2) == 1;
    const auto work = static_cast<Work>(state.range(3));
    auto sink = std::make_shared<Sink>();
    sink->setPreviewWanted(work == kPreview);
    auto param = std::make_shared<TRVVideoMProcessorParam>();
    param->setVideoProcessOrientation(2);
    const std::string savedVersion = UIDevice::currentDevice()->systemVersion();
    UIDevice::currentDevice()->setSystemVersion(metal ? "12.0" : "11.4");
    auto processor = TRVVideoMProcessor::initWithParaCtx(param);
    UIDevice::currentDevice()->setSystemVersion(savedVersion);
    if (!processor) {
        state.SkipWithError("no processing module (no GL context?)");
        return;
    }
    processor->setDelegate(sink);
    const auto queue = TRVConfigurationManager::sharedConfigurationManager()->mpQueue();
    if (work == kWaterMark) {
        std::vector<uint8_t> rgba(160 * 48 * 4, 200);
        auto image = UIImage::imageWithCGImage(CGImage::createWithRGBA(160, 48, kCGImageAlphaLast, std::move(rgba)));
        processor->addWaterMark(image, CGRectMake(16, 16, 160, 48), 4);
        // The mark's texture loads on another thread.
        for (int i = 0; i < 500; ++i) {
            bool current = false;
            dispatch_sync(queue, [&] { current = TRVConfigurationManager::sharedConfigurationManager()->isSWaterMarkTextureCurrent(); });
            if (current) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    std::vector<CVPixelBufferRef> frames;
    for (int i = 0; i < 4; ++i) frames.push_back(makeNV12(width, height, i));
    int64_t frameIndex = 0;
    auto submit = [&] {
        processor->processVideoPixelBuffer(frames[static_cast<size_t>(frameIndex % 4)], CMTimeMake(frameIndex, 30));
        ++frameIndex;
    };

    // The head takes the size on the main queue; then warm the pools and caches up.
    submit();
    dispatch_sync(queue, [] {});
    dispatch_main_queue_drain();
    // The Metal head takes the size at once and draws that first frame.
    if (metal) sink->waitFor(1);
    uint64_t expected = sink->received();
    for (int i = 0; i < 20; ++i) {
        submit();
        sink->waitFor(++expected);
    }

    // Latency: one frame at a time.
    std::vector<double> latencies;
    const uint64_t allocationsBefore = gAllocations.load();
    const uint64_t bytesBefore = gAllocatedBytes.load();
    for (auto _ : state) {
        const auto start = Clock::now();
        submit();
        const auto end = sink->waitFor(++expected);
        const double seconds = std::chrono::duration<double>(end - start).count();
        latencies.push_back(seconds * 1000.0);
        state.SetIterationTime(seconds);
    }
    const double frames1 = static_cast<double>(latencies.size());
    const double allocsPerFrame = static_cast<double>(gAllocations.load() - allocationsBefore) / frames1;
    const double bytesPerFrame = static_cast<double>(gAllocatedBytes.load() - bytesBefore) / frames1;

    // Sustained rate: two frames in flight.
    constexpr int kSustainedFrames = 120;
    const double cpuBefore = processCpuSeconds();
    const auto wallBefore = Clock::now();
    submit();
    for (int i = 1; i < kSustainedFrames; ++i) {
        submit();
        sink->waitFor(++expected);
    }
    sink->waitFor(++expected);
    const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
    const double cpu = processCpuSeconds() - cpuBefore;

    std::sort(latencies.begin(), latencies.end());
    auto percentile = [&](double p) {
        return latencies[std::min(latencies.size() - 1, static_cast<size_t>(p * static_cast<double>(latencies.size())))];
    };
    state.counters["latency_p50_ms"] = percentile(0.50);
    state.counters["latency_p99_ms"] = percentile(0.99);
    state.counters["fps"] = kSustainedFrames / wall;
    state.counters["cpu_ms_per_frame"] = cpu * 1000.0 / kSustainedFrames;
    state.counters["allocs_per_frame"] = allocsPerFrame;
    state.counters["alloc_bytes_per_frame"] = bytesPerFrame;

    state.SetLabel(std::string(metal ? "Metal" : "OpenGL ES") +
                   (work == kPlain ? " plain" : work == kPreview ? " preview shown" : " watermark"));
    if (work == kWaterMark) processor->cleanWaterMark();
    processor.reset();
    dispatch_sync(queue, [] {});
}

BENCHMARK(BM_ProcessToEncodeHandOver)
    ->ArgNames({"width", "height", "road", "work"})
    ->ArgsProduct({{640}, {480}, {0, 1}, {kPlain, kPreview, kWaterMark}})
    ->ArgsProduct({{1280}, {720}, {0, 1}, {kPlain, kPreview, kWaterMark}})
    ->ArgsProduct({{1920}, {1080}, {0, 1}, {kPlain, kPreview, kWaterMark}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);

}  // namespace
