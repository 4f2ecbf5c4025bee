// libyuv conversions and scales at 720p and 1080p, each beside a memcpy of the same number of
// source bytes, plus the frame-buffer paths built on them (TRVPixelBuffer::toI420, the converter).

#include <benchmark/benchmark.h>

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>
#include <libyuv/scale.h>

#include <cstring>
#include <vector>

#include "Video/TRVVideoBasic/Common/TRVPixelBuffer.h"
#include "Video/TRVVideoBasic/Common/TRVVideoYUVConverter.h"
#include "Video/TRVVideoBasic/Vendors/TRVNV12Scaler.h"

namespace {

struct Size {
    int w, h;
};
// Width comes from range(0) and height from range(1), as registered by TRV_SIZES, for example 1280
// and 720.
Size sizeOf(const benchmark::State& state) { return {static_cast<int>(state.range(0)), static_cast<int>(state.range(1))}; }

// Without the i >> 9 term the bytes would repeat every 256, because 31 * 256 is 0 mod 256; with
// it, byte 512 is 1 where byte 0 is 0.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
    return v;
}

// Every benchmark reports its source byte count, so each conversion's throughput reads directly
// against the memcpy of the same source size.
void setBytes(benchmark::State& state, size_t bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_MemcpyNV12Bytes(benchmark::State& state) {
    const Size s = sizeOf(state);
    // NV12 carries 12 bits per pixel: 1280x720 gives 921600 luma bytes plus 460800 interleaved
    // chroma bytes, 1382400 in all.
    const size_t n = static_cast<size_t>(s.w) * s.h * 3 / 2;
    auto src = pattern(n);
    std::vector<uint8_t> dst(n);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), n);
        benchmark::DoNotOptimize(dst.data());
    }
    setBytes(state, n);
}

void BM_MemcpyARGBBytes(benchmark::State& state) {
    const Size s = sizeOf(state);
    // The ARGB memcpy is the baseline for the conversions that read ARGB, at 4 bytes per pixel
    // (3686400 bytes at 720p).
    const size_t n = static_cast<size_t>(s.w) * s.h * 4;
    auto src = pattern(n);
    std::vector<uint8_t> dst(n);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), n);
        benchmark::DoNotOptimize(dst.data());
    }
    setBytes(state, n);
}

void BM_NV12ToI420(benchmark::State& state) {
    const Size s = sizeOf(state);
    auto src = pattern(static_cast<size_t>(s.w) * s.h * 3 / 2);
    // I420 has the same size as NV12, so the destination can mirror the source length.
    std::vector<uint8_t> dst(src.size());
    uint8_t* y = dst.data();
    // The U plane starts after the w*h luma bytes and V a quarter of that further on: at 720p U
    // sits at 921600 and V at 1152000, with chroma rows w/2 wide.
    uint8_t* u = y + s.w * s.h;
    uint8_t* v = u + s.w * s.h / 4;
    for (auto _ : state) {
        // NV12's interleaved chroma plane has a stride of the full width w, while I420's separate
        // U and V planes use w/2.
        libyuv::NV12ToI420(src.data(), s.w, src.data() + s.w * s.h, s.w, y, s.w, u, s.w / 2, v, s.w / 2, s.w, s.h);
        benchmark::DoNotOptimize(dst.data());
    }
    setBytes(state, src.size());
}

void BM_I420ToNV12(benchmark::State& state) {
    const Size s = sizeOf(state);
    auto src = pattern(static_cast<size_t>(s.w) * s.h * 3 / 2);
    std::vector<uint8_t> dst(src.size());
    const uint8_t* y = src.data();
    const uint8_t* u = y + s.w * s.h;
    const uint8_t* v = u + s.w * s.h / 4;
    for (auto _ : state) {
        libyuv::I420ToNV12(y, s.w, u, s.w / 2, v, s.w / 2, dst.data(), s.w, dst.data() + s.w * s.h, s.w, s.w, s.h);
        benchmark::DoNotOptimize(dst.data());
    }
    setBytes(state, src.size());
}

void BM_ARGBToI420(benchmark::State& state) {
    const Size s = sizeOf(state);
    auto src = pattern(static_cast<size_t>(s.w) * s.h * 4);
    std::vector<uint8_t> dst(static_cast<size_t>(s.w) * s.h * 3 / 2);
    uint8_t* y = dst.data();
    uint8_t* u = y + s.w * s.h;
    uint8_t* v = u + s.w * s.h / 4;
    for (auto _ : state) {
        // The source stride is w*4 because ARGB stores four bytes for each pixel.
        libyuv::ARGBToI420(src.data(), s.w * 4, y, s.w, u, s.w / 2, v, s.w / 2, s.w, s.h);
        benchmark::DoNotOptimize(dst.data());
    }
    setBytes(state, src.size());
}

void BM_I420ToARGB(benchmark::State& state) {
    const Size s = sizeOf(state);
    auto src = pattern(static_cast<size_t>(s.w) * s.h * 3 / 2);
    std::vector<uint8_t> dst(static_cast<size_t>(s.w) * s.h * 4);
    const uint8_t* y = src.data();
    const uint8_t* u = y + s.w * s.h;
    const uint8_t* v = u + s.w * s.h / 4;
    for (auto _ : state) {
        libyuv::I420ToARGB(y, s.w, u, s.w / 2, v, s.w / 2, dst.data(), s.w * 4, s.w, s.h);
        benchmark::DoNotOptimize(dst.data());
    }
    setBytes(state, src.size());
}

// Halves the picture (bilinear, the converter's scale stage).
void BM_I420ScaleHalf(benchmark::State& state) {
    const Size s = sizeOf(state);
    auto src = pattern(static_cast<size_t>(s.w) * s.h * 3 / 2);
    // The half size is 640x360 at 720p and 960x540 at 1080p.
    const int dw = s.w / 2, dh = s.h / 2;
    std::vector<uint8_t> dst(static_cast<size_t>(dw) * dh * 3 / 2);
    const uint8_t* y = src.data();
    const uint8_t* u = y + s.w * s.h;
    const uint8_t* v = u + s.w * s.h / 4;
    for (auto _ : state) {
        // In the destination, U starts at dw*dh and V at dw*dh*5/4, the I420 layout of the smaller
        // picture.
        libyuv::I420Scale(y, s.w, u, s.w / 2, v, s.w / 2, s.w, s.h, dst.data(), dw, dst.data() + dw * dh, dw / 2,
                          dst.data() + dw * dh * 5 / 4, dw / 2, dw, dh, libyuv::kFilterBilinear);
        benchmark::DoNotOptimize(dst.data());
    }
    setBytes(state, src.size());
}

// NV12 crop-and-scale to two thirds (box filter), as the pixel-buffer crop does.
void BM_NV12ScaleTwoThirds(benchmark::State& state) {
    const Size s = sizeOf(state);
    auto src = pattern(static_cast<size_t>(s.w) * s.h * 3 / 2);
    // Dividing by 2 and multiplying back rounds each side down to an even number so the half-size
    // chroma plane stays whole: 1280 gives 853, then 852; 720 gives 480; 1920x1080 gives exactly
    // 1280x720.
    const int dw = s.w * 2 / 3 / 2 * 2, dh = s.h * 2 / 3 / 2 * 2;
    std::vector<uint8_t> dst(static_cast<size_t>(dw) * dh * 3 / 2);
    // The scratch buffer is sized by the scaler and allocated once, outside the timed loop.
    std::vector<uint8_t> scratch(trv::NV12ScaleScratchSize(s.w, s.h, dw, dh));
    for (auto _ : state) {
        trv::NV12Scale(scratch.data(), src.data(), s.w, src.data() + s.w * s.h, s.w, s.w, s.h, dst.data(), dw,
                       dst.data() + dw * dh, dw, dw, dh);
        benchmark::DoNotOptimize(dst.data());
    }
    setBytes(state, src.size());
}

void BM_PixelBufferNV12ToI420(benchmark::State& state) {
    const Size s = sizeOf(state);
    CVPixelBufferRef buffer;
    CVPixelBufferCreate(s.w, s.h, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr, &buffer);
    // The frame is wrapped once, so only toI420 is measured in each iteration.
    TRVPixelBuffer frame(buffer);
    for (auto _ : state) benchmark::DoNotOptimize(frame.toI420());
    setBytes(state, static_cast<size_t>(s.w) * s.h * 3 / 2);
}

void BM_ConverterNV12CropMirror(benchmark::State& state) {
    const Size s = sizeOf(state);
    CVPixelBufferRef buffer;
    CVPixelBufferCreate(s.w, s.h, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr, &buffer);
    for (auto _ : state)
        benchmark::DoNotOptimize(TRVVideoYUVConverter::pixelBufferToI420(buffer, 0.75f, CGRectZero, 1.f, true, 0));
    setBytes(state, static_cast<size_t>(s.w) * s.h * 3 / 2);
}

// Every registration with this suffix runs at both 1280x720 and 1920x1080 and reports in
// microseconds.
#define TRV_SIZES ->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMicrosecond)

BENCHMARK(BM_MemcpyNV12Bytes) TRV_SIZES;
BENCHMARK(BM_NV12ToI420) TRV_SIZES;
BENCHMARK(BM_I420ToNV12) TRV_SIZES;
BENCHMARK(BM_I420ScaleHalf) TRV_SIZES;
BENCHMARK(BM_NV12ScaleTwoThirds) TRV_SIZES;
BENCHMARK(BM_MemcpyARGBBytes) TRV_SIZES;
BENCHMARK(BM_ARGBToI420) TRV_SIZES;
BENCHMARK(BM_I420ToARGB) TRV_SIZES;
BENCHMARK(BM_PixelBufferNV12ToI420) TRV_SIZES;
BENCHMARK(BM_ConverterNV12CropMirror) TRV_SIZES;

}  // namespace
