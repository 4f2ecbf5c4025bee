// The CPU filter road's kernels one at a time on the calling thread (thread CPU time per frame):
// the default look's conversion, brightening curve, natural look-up and light bilateral, and the
// conversion of the stage's BGRA picture to the encoder's bi-planar one, over the sample
// application's test picture at 720x1280 and 1080x1920.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "Platform/CoreVideo/CVPixelBuffer.h"
#include "Platform/UIKit/UIImage.h"
#include "Video/TRVVideoMProcessor/Base/TRVMPNV12Converter.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVCPUFilter/TRVCPUFilterKernels.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUVideoCamera.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoProcessUtil.h"
#include "apps/qzpush/QZPushTestPattern.h"

namespace {

// The enumerators are passed as range(0), and kernels() walks them from Conversion to
// EncoderPicture, so a new kernel must go before EncoderPicture to be registered.
enum Kernel { Conversion, Curve, Lookup, Bilateral, EncoderPicture };

// Frame 30 of the test picture as bi-planar planes, and as the conversion makes it.
struct Input {
    int width, height;
    // Chroma holds w*h/2 bytes: interleaved pairs at half width and half height, read with the
    // full width as stride.
    std::vector<uint8_t> luma, chroma;
    TRVCPUPicture converted;
    Input(int w, int h) : width(w), height(h), luma(static_cast<size_t>(w) * h), chroma(static_cast<size_t>(w) * h / 2) {
        QZPushTestPattern(w, h, 20).draw(30, luma.data(), static_cast<size_t>(w), chroma.data(), static_cast<size_t>(w));
        converted.resize(w, h);
        // The converted picture is made once at construction and is the starting picture for the
        // Curve, Lookup, Bilateral and EncoderPicture cases.
        TRVCPUConvertNV12Rows(nv12(), kTRVZembrixColorConversion601FullRangeDefault, converted, 0, h);
    }
    // The returned view points into this object's vectors, so it is only valid while the Input is
    // alive.
    TRVCPUNV12 nv12() const {
        TRVCPUNV12 in;
        in.luma = luma.data();
        in.lumaStride = static_cast<size_t>(width);
        in.chroma = chroma.data();
        in.chromaStride = static_cast<size_t>(width);
        in.width = width;
        in.height = height;
        return in;
    }
};

// Returns null when either the bundle image or its CGImage is missing; the caller then skips the
// Lookup case.
std::shared_ptr<const TRVCPULookupCube> naturalCube() {
    const auto image = TRVVideoProcessUtil::filterBundleImage("lookup_velorin.png");
    const auto cg = image ? image->CGImage() : nullptr;
    return cg ? TRVCPULookupCube::fromImage(cg->premultipliedRGBA(false), cg->width(), cg->height()) : nullptr;
}

void BM_CPUKernel(benchmark::State& state) {
    const auto kernel = static_cast<Kernel>(state.range(0));
    const int width = static_cast<int>(state.range(1)), height = static_cast<int>(state.range(2));
    const Input input(width, height);
    // picture is a copy that the Curve and Lookup cases change in place, while out is the target
    // for Conversion and Bilateral.
    TRVCPUPicture picture = input.converted, out;
    out.resize(width, height);
    std::vector<TRVCPUPointOp> ops;
    if (kernel == Curve) ops.push_back(TRVCPUPointOp::curve());
    if (kernel == Lookup) {
        auto cube = naturalCube();
        if (!cube) {
            state.SkipWithError("no natural look-up table");
            return;
        }
        ops.push_back(TRVCPUPointOp::lookupTable(std::move(cube), 1.0f));
    }
    // The five weights are symmetric and sum to 1.0 (0.01589*2 + 0.221542*2 + 0.525136).
    const TRVCPUBilateral light{{0.01589f, 0.221542f, 0.525136f, 0.221542f, 0.01589f}, 4, 10.0f};
    CVPixelBufferRef bgra;
    if (kernel == EncoderPicture) {
        CVPixelBufferCreate(static_cast<size_t>(width), static_cast<size_t>(height), kCVPixelFormatType_32BGRA, nullptr, &bgra);
        CVPixelBufferLockBaseAddress(bgra, 0);
        auto* base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(bgra));
        const size_t stride = CVPixelBufferGetBytesPerRow(bgra);
        // Rows are copied one at a time because the buffer's bytes per row can be larger than
        // width*4.
        for (int y = 0; y < height; ++y) {
            std::copy_n(input.converted.row(y), static_cast<size_t>(width) * 4, base + static_cast<size_t>(y) * stride);
        }
        CVPixelBufferUnlockBaseAddress(bgra, 0);
    }
    // The converter is built before the loop, so its construction is not timed.
    TRVMPNV12Converter converter;
    for (auto _ : state) {
        switch (kernel) {
            case Conversion:
                TRVCPUConvertNV12Rows(input.nv12(), kTRVZembrixColorConversion601FullRangeDefault, out, 0, height);
                break;
            case Curve:
            case Lookup:
                // Each pass over a fresh copy: the look-up's input stays the converted picture.
                state.PauseTiming();
                // Without this reset, each pass would apply the curve or table to the output of
                // the pass before it.
                picture.bgra = input.converted.bgra;
                state.ResumeTiming();
                for (int y = 0; y < height; ++y) TRVCPUApplyPointOps(ops, picture.row(y), width);
                break;
            // Bilateral reads picture, which this case never changes, so each pass filters the
            // converted frame.
            case Bilateral: TRVCPUBilateralRowsPaired(light, picture, out, 0, height); break;
            case EncoderPicture: benchmark::DoNotOptimize(converter.convert(bgra)); break;
        }
        // ClobberMemory keeps the writes to the output pictures from being optimised away.
        benchmark::ClobberMemory();
    }
}

// Five kernels at two sizes make ten runs, with portrait sizes given as width first: 720x1280 and
// 1080x1920.
void kernels(benchmark::internal::Benchmark* b) {
    for (int kernel = Conversion; kernel <= EncoderPicture; ++kernel) {
        b->Args({kernel, 720, 1280});
        b->Args({kernel, 1080, 1920});
    }
}

}  // namespace

// Each run is timed for at least one second and reports process CPU time in milliseconds.
BENCHMARK(BM_CPUKernel)->Apply(kernels)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->MinTime(1.0);
