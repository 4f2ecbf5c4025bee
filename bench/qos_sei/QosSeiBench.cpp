// Per-video-frame work of the send path: the QoS decision, the pacing delay and the SEI units.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "SEIgenerator/SEIgenerator.h"
#include "TRVCoder/TRVSEIManager.h"
#include "liveQos/qos/mem_video_qos.h"

// The one context is kept for the whole run, so every iteration adds to the state built up by the
// ones before it rather than starting from an empty one.
static void BM_QosDecisionOnAFullSampleList(benchmark::State& state) {
    auto ctx = Mem_VideoQosOpen(1280, 720, 20, 1400000, 2, 1, 1);
    MemVideoQosSockInfo info{.rtt = 40, .rto = 240, .retransmittedBytes = 0, .cwnd = 60000, .ssthresh = 90000,
                             .sentBytes = 0};
    // Each iteration moves the clock on by 50 and the cumulative sent-byte count by 8000, the same
    // 8000 passed as the per-call value, so every call sees a new, strictly later sample.
    uint32_t now = 100000;
    unsigned w, h, fps, bitrate;
    for (auto _ : state) {
        now += 50;
        info.sentBytes += 8000;
        benchmark::DoNotOptimize(Mem_VideoQoSNeedChangeSample(ctx, info, 8000, 12, now, &w, &h, &fps, &bitrate));
        benchmark::DoNotOptimize(Mem_VideoQosGetDelayTime(ctx, 8000));
    }
}
BENCHMARK(BM_QosDecisionOnAFullSampleList);

static void BM_GenerateTimestampAndCustomUnits(benchmark::State& state) {
    std::string stamp = "timestamp=123456789";
    std::string custom = "timestamp=123456789&g=1700000000000&dt=123456789";
    // The buffer is sized once for the longer custom payload (its NUL included), so it also holds
    // the shorter timestamp unit and the two calls can share it.
    std::vector<unsigned char> out(static_cast<size_t>(SEIUnitMaxBytes(static_cast<int>(custom.size()) + 1)));
    for (auto _ : state) {
        // The lengths passed are size() + 1, so the terminating NUL of each string is part of the
        // payload.
        benchmark::DoNotOptimize(generateSEI(out.data(), reinterpret_cast<unsigned char*>(stamp.data()),
                                             static_cast<int>(stamp.size()) + 1, 1, kSEIUUIDTimestamp));
        benchmark::DoNotOptimize(generateSEI(out.data(), reinterpret_cast<unsigned char*>(custom.data()),
                                             static_cast<int>(custom.size()) + 1, 1, kSEIUUIDCustom));
    }
}
BENCHMARK(BM_GenerateTimestampAndCustomUnits);

static void BM_CustomTextWithQueuedItems(benchmark::State& state) {
    auto manager = TRVSEIManager::shareInstance();
    manager->setSyncTimestampBaseline(true);
    int64_t t = 0;
    for (auto _ : state) {
        // The queue is refilled only when the manager reports nothing left to send, with timing
        // paused, so only sendContent is measured.
        if (!manager->isNeedSendCount()) {
            state.PauseTiming();
            for (int i = 0; i < 5; ++i) {
                auto data = std::make_shared<QZCustomDataObject>();
                data->sendConetnt = "custom data " + std::to_string(i);
                data->sendInterval = 2;
                data->sendTotalCites = 500;
                // Five items are queued per refill, each converted through customDataConvert
                // before it is enqueued.
                manager->enqueueBufferQueue(manager->customDataConvert(data, 42, "session"));
            }
            state.ResumeTiming();
        }
        // The time argument grows by 50 on every call, so each call passes a later timestamp.
        benchmark::DoNotOptimize(manager->sendContent(t += 50));
    }
    // The shared instance is released once the run ends.
    TRVSEIManager::destoryInstance();
}
BENCHMARK(BM_CustomTextWithQueuedItems);
