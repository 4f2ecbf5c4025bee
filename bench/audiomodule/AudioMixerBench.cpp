// The offline mixer pull and the microphone's capture-to-encode road.
//
// Mixer: nanoseconds per mixed frame (mean and p99.9 of single pulls) for 1, 2, 4 and 8 inputs at
// 1024 and 4096 frames, and the heap allocations per pull (counted by this program's operator new).
// Capture to encode: from the virtual device handing a captured block to the I/O unit to the
// module's encode callback (the hand-over to the AAC encoder), over 200 blocks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "Audio/TRVAudioModule/TRVAudioManager.h"
#include "Audio/TRVAudioModule/TRVAudioMixerManager.h"
#include "Platform/AudioToolbox/AudioDevice.h"

namespace {

// Set only around the timed loop of BM_MixerPull, so that setup and warm-up allocations are not
// counted.
std::atomic<bool> gCounting{false};
std::atomic<uint64_t> gAllocations{0};

}  // namespace

// Replaces the global operator new for the whole program. Counting is relaxed because only the
// total is read, after counting stops. A zero-byte request becomes malloc(1), so each call still
// returns its own non-null pointer, and a failed malloc throws bad_alloc.
void* operator new(std::size_t size) {
    if (gCounting.load(std::memory_order_relaxed)) gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Both delete forms free with std::free, matching the malloc in operator new.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;

// Writes only the first buffer: level plus a 0..63 ramp, so inputs with different levels produce
// different samples. The buffer must hold at least frames int16 samples.
class Tone : public TRVAudioMixerInputDataSource {
public:
    explicit Tone(int16_t level) : level_(level) {}
    void onRequire(AudioBufferList& list, uint32_t frames, int64_t, const std::string&) override {
        auto* s = static_cast<int16_t*>(list.mBuffers[0].mData);
        for (uint32_t i = 0; i < frames; ++i) s[i] = static_cast<int16_t>(level_ + (i & 63));
    }

private:
    int16_t level_;
};

// Takes a copy, sorts it and picks index floor(p * n), clamped to n - 1. With n = 1000 and p =
// 0.999 the index is 999, the largest value; p = 1.0 clamps to the maximum. An empty vector gives
// 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    return values[index];
}

void BM_MixerPull(benchmark::State& state) {
    const auto inputsCount = static_cast<int>(state.range(0));
    const auto frames = static_cast<uint32_t>(state.range(1));
    const auto format = TRVAudioModuleUtil::commonOutputAudioFormat(44100);
    auto mixer = TRVAudioMixerManager::initWithOutputFormat(format);
    std::vector<std::shared_ptr<Tone>> sources;
    std::vector<TRVAudioMixerInputPtr> inputs;
    for (int i = 0; i < inputsCount; ++i) {
        sources.push_back(std::make_shared<Tone>(static_cast<int16_t>(100 * (i + 1))));
        inputs.push_back(std::make_shared<TRVAudioMixerInput>(format, sources.back()));
        mixer->addInput(inputs.back());
        // Each gain is 1/inputs, so the mix is the average of the tones; with 8 inputs each is
        // scaled by 0.125.
        mixer->setInputGain(1.0f / static_cast<float>(inputsCount), inputs.back());
    }
    std::vector<int16_t> out(frames);
    // One mono buffer of frames int16 samples, so its byte size is frames * 2.
    AudioBufferList list{AudioBuffer{1, frames * 2, out.data()}};
    std::vector<double> perFrame;
    // Samples stop at capacity, so push_back never reallocates inside the timed loop. A
    // reallocation there would be counted as an allocation and would add to the timing.
    perFrame.reserve(1 << 20);
    for (int i = 0; i < 16; ++i) mixer->pull(list, frames);  // warm
    // Reset only after the 16 warm-up pulls, so one-time allocations from the first pulls are left
    // out.
    gAllocations.store(0);
    gCounting.store(true);
    uint64_t pulls = 0;
    for (auto _ : state) {
        const auto begin = Clock::now();
        // Restores the full byte size before each pull, so every pull gets the whole buffer.
        list.mBuffers[0].mDataByteSize = frames * 2;
        mixer->pull(list, frames);
        const auto end = Clock::now();
        benchmark::DoNotOptimize(out.data());
        if (perFrame.size() < perFrame.capacity())
            perFrame.push_back(std::chrono::duration<double, std::nano>(end - begin).count() / frames);
        ++pulls;
    }
    gCounting.store(false);
    double sum = 0;
    for (const double v : perFrame) sum += v;
    state.counters["ns_per_frame"] = perFrame.empty() ? 0 : sum / static_cast<double>(perFrame.size());
    state.counters["p999_ns_per_frame"] = percentile(perFrame, 0.999);
    // Counts every thread's allocations while counting is on, not just this thread's.
    state.counters["allocs_per_pull"] = pulls ? static_cast<double>(gAllocations.load()) / static_cast<double>(pulls) : 0;
    state.SetItemsProcessed(static_cast<int64_t>(pulls) * frames);
}
BENCHMARK(BM_MixerPull)->ArgsProduct({{1, 2, 4, 8}, {1024, 4096}})->ArgNames({"inputs", "frames"});

// Records, on the capture thread, how long after the device delivered a block the encode
// callback received it.
class LatencySink : public TRVAudioModuleDelegate {
public:
    void onAudioModuleEncode(AudioBufferList&, uint32_t) override {
        const auto now = Clock::now();
        std::lock_guard lock(mutex);
        // A default time_point has a zero count, so blocks that arrive before the first delivery
        // stamp are not recorded.
        if (delivered.time_since_epoch().count() != 0)
            latencies.push_back(std::chrono::duration<double, std::micro>(now - delivered).count());
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    Clock::time_point delivered{};
    std::vector<double> latencies;
};

// A single iteration. The wait ends at 200 latencies or after 30 seconds, and the blocks counter
// reports how many actually arrived.
void BM_CaptureToEncodeLatency(benchmark::State& state) {
    auto device = VirtualAudioDevice::make();
    auto sink = std::make_shared<LatencySink>();
    // Fills interleaved samples with a ramp, then stamps the delivery time under the sink's mutex,
    // the same one the encode callback takes.
    device->setSource([sink](int16_t* s, UInt32 frames, UInt32 channels, Float64) {
        for (UInt32 i = 0; i < frames * channels; ++i) s[i] = static_cast<int16_t>(i);
        std::lock_guard lock(sink->mutex);
        sink->delivered = Clock::now();  // the block goes to the I/O unit right after this
    });
    // Installed before setup, so the capture opens this virtual device; it is cleared after the
    // loop.
    AudioDevice::setCurrentDevice(device);
    auto params = std::make_shared<TRVAudioModuleParamContext>();
    params->setCategory(AVAudioSessionCategoryPlayAndRecord);
    params->setOptions(5);
    params->setMode(AVAudioSessionModeDefault);
    for (auto _ : state) {
        TRVAudioManager::sharedInstance()->setupAudioCaptureWithParaCtx(params, sink, {});
        std::unique_lock lock(sink->mutex);
        sink->changed.wait_for(lock, std::chrono::seconds(30), [&] { return sink->latencies.size() >= 200; });
        // Unlocked before freeing the module, so an encode callback still running during teardown
        // can take the mutex.
        lock.unlock();
        TRVAudioManager::sharedInstance()->freeAudioModuleResource();
    }
    AudioDevice::setCurrentDevice(nullptr);
    std::lock_guard lock(sink->mutex);
    state.counters["blocks"] = static_cast<double>(sink->latencies.size());
    state.counters["p50_us"] = percentile(sink->latencies, 0.5);
    state.counters["p99_us"] = percentile(sink->latencies, 0.99);
    // p = 1.0 clamps to the last sorted element, which is the maximum.
    state.counters["max_us"] = percentile(sink->latencies, 1.0);
}
BENCHMARK(BM_CaptureToEncodeLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
