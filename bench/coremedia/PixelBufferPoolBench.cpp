// Cost of getting a 1280x720 frame buffer from a pool (and handing it back) against making a
// fresh one, for the two formats the video road moves: NV12 from the camera, BGRA to the encoder.
#include <benchmark/benchmark.h>

#include "Platform/CoreVideo/CoreVideo.h"

namespace {

void BM_FreshPixelBuffer(benchmark::State& state) {
    const auto format = static_cast<OSType>(state.range(0));
    for (auto _ : state) {
        CVPixelBufferRef b;
        if (CVPixelBufferCreate(1280, 720, format, nullptr, &b) != kCVReturnSuccess) state.SkipWithError("create");
        benchmark::DoNotOptimize(b.get());
    }
}

void BM_PooledPixelBuffer(benchmark::State& state) {
    CVPixelBufferAttributes attrs;
    attrs.pixelFormatType = static_cast<OSType>(state.range(0));
    attrs.width = 1280;
    attrs.height = 720;
    CVPixelBufferPoolRef pool;
    if (CVPixelBufferPoolCreate(nullptr, &attrs, &pool) != kCVReturnSuccess) state.SkipWithError("pool");
    for (auto _ : state) {
        CVPixelBufferRef b;
        if (CVPixelBufferPoolCreatePixelBuffer(pool, &b) != kCVReturnSuccess) state.SkipWithError("create");
        benchmark::DoNotOptimize(b.get());
    }
}

}  // namespace

BENCHMARK(BM_FreshPixelBuffer)
    ->Arg(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange)
    ->Arg(kCVPixelFormatType_32BGRA);
BENCHMARK(BM_PooledPixelBuffer)
    ->Arg(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange)
    ->Arg(kCVPixelFormatType_32BGRA);
