#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVCPUFilter/TRVCPUFilterKernels.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <utility>

#include "Platform/Dispatch/DispatchApply.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVCPUFilter/TRVCPUFilterSpans.h"

// The hot loops get an AVX2 copy chosen at load time. Not under ThreadSanitizer: the loader runs the
// choosing resolver before the sanitizer's runtime is up, and the instrumented resolver crashes.
#if defined(__SANITIZE_THREAD__)
#define TRV_AVX2_CLONES
#else
#define TRV_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#endif

namespace {

constexpr int B = 0, G = 1, R = 2, A = 3;

inline uint8_t unorm8(float v) {
    v = std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f;
    return static_cast<uint8_t>(v);
}

// Every kernel reads its bytes as the GL programs read their textures.
inline float unit(uint8_t v) { return trvcpu::texelValue(v); }

// Below this many pixels a frame is done on the calling thread.
constexpr long kParallelPixels = 200000;
// A band's size: small enough that a thread the machine holds back leaves little for the frame to
// wait on (the other threads take the rest), large enough that handing it out costs nothing.
constexpr long kBandPixels = 65536;

}  // namespace

void TRVCPUPicture::resize(int w, int h) {
    if (borrowed_ && w == width && h == height) return;
    borrowed_ = nullptr;
    width = w;
    height = h;
    bgra.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
}

void TRVCPUPicture::borrow(uint8_t* base, int w, int h, size_t stride) {
    borrowed_ = base;
    width = w;
    height = h;
    stride_ = stride;
}

namespace {

int bandRows(int width) { return static_cast<int>(std::max(1L, kBandPixels / std::max(width, 1))); }

}  // namespace

void TRVCPUParallelRows(int rows, int width, const std::function<void(int, int)>& band) {
    const long pixels = static_cast<long>(rows) * width;
    if (pixels < kParallelPixels) {
        band(0, rows);
        return;
    }
    const int step = bandRows(width);
    const int bands = (rows + step - 1) / step;
    dispatch_apply(static_cast<size_t>(bands), dispatch_get_global_queue(), [&](size_t i) {
        const int start = static_cast<int>(i) * step;
        band(start, std::min(rows, start + step));
    });
}

void TRVCPUParallelRowsThen(int rows, int width, int reach, const std::function<void(int, int)>& first,
                            const std::function<void(int, int)>& second) {
    const long pixels = static_cast<long>(rows) * width;
    if (pixels < kParallelPixels) {
        first(0, rows);
        second(0, rows);
        return;
    }
    const int step = bandRows(width);
    const int bands = (rows + step - 1) / step;
    const int lead = (std::max(reach, 0) + step - 1) / step;  // bands a second pass reads on either side
    // Bands are handed out in this order: a band's second pass comes a few first passes after
    // the last one it reads, so that those have most likely run by then (and never wait on a
    // pass not yet handed out). Entries: b for band b's first pass, -1 - b for its second.
    const int ahead = lead + static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<int> order;
    order.reserve(static_cast<size_t>(bands) * 2);
    for (int b = 0, next = 0; b < bands; ++b) {
        for (; next < bands && next <= b + ahead; ++next) order.push_back(next);
        order.push_back(-1 - b);
    }
    std::vector<std::atomic<bool>> firstDone(static_cast<size_t>(bands));
    const auto rowsOf = [&](int b) { return std::pair{b * step, std::min(rows, (b + 1) * step)}; };
    dispatch_apply(order.size(), dispatch_get_global_queue(), [&](size_t i) {
        const int task = order[i];
        if (task >= 0) {
            const auto [y0, y1] = rowsOf(task);
            first(y0, y1);
            auto& done = firstDone[static_cast<size_t>(task)];
            done.store(true, std::memory_order_release);
            done.notify_all();
            return;
        }
        const int band = -1 - task;
        // Each pass it waits on was handed out before it, to a thread that runs it without waiting.
        for (int d = std::max(0, band - lead); d <= std::min(bands - 1, band + lead); ++d) {
            auto& done = firstDone[static_cast<size_t>(d)];
            while (!done.load(std::memory_order_acquire)) done.wait(false, std::memory_order_acquire);
        }
        const auto [y0, y1] = rowsOf(band);
        second(y0, y1);
    });
}

// ---- point operations ----

namespace {

TRVCPUPointOp tablesOf(float (*f)(float, float), float value) {
    TRVCPUPointOp op;
    op.kind = TRVCPUPointOp::Kind::ChannelTables;
    for (int i = 0; i < 256; ++i) {
        const uint8_t out = unorm8(f(unit(static_cast<uint8_t>(i)), value));
        for (auto& table : op.tables) table[static_cast<size_t>(i)] = out;
    }
    return op;
}

}  // namespace

TRVCPUPointOp TRVCPUPointOp::curve() {
    return tablesOf([](float x, float) { return std::log(1.0f + 0.2f * x) / std::log(1.2f); }, 0);
}
TRVCPUPointOp TRVCPUPointOp::brightness(float value) {
    return tablesOf([](float x, float v) { return x + v; }, value);
}
TRVCPUPointOp TRVCPUPointOp::exposure(float value) {
    return tablesOf([](float x, float v) { return x * std::pow(2.0f, v); }, value);
}
TRVCPUPointOp TRVCPUPointOp::contrast(float value) {
    return tablesOf([](float x, float v) { return (x - 0.5f) * v + 0.5f; }, value);
}

TRVCPUPointOp TRVCPUPointOp::colorMatrix(const std::array<std::array<float, 4>, 4>& m, float intensity) {
    TRVCPUPointOp op;
    op.kind = Kind::Matrix;
    for (size_t row = 0; row < 4; ++row) {
        for (size_t column = 0; column < 4; ++column) {
            op.matrix[row][column] = intensity * m[row][column] + (row == column ? 1.0f - intensity : 0.0f);
        }
    }
    return op;
}

TRVCPUPointOp TRVCPUPointOp::saturation(float value) {
    TRVCPUPointOp op;
    op.kind = Kind::Saturation;
    op.value = value;
    return op;
}

TRVCPUPointOp TRVCPUPointOp::hue(float radians) {
    TRVCPUPointOp op;
    op.kind = Kind::Hue;
    op.value = radians;
    return op;
}

std::shared_ptr<const TRVCPULookupCube> TRVCPULookupCube::fromImage(const std::vector<uint8_t>& rgba, size_t width,
                                                                     size_t height) {
    if (width != 512 || height != 512 || rgba.size() < 512u * 512u * 4u) return nullptr;
    auto cube = std::make_shared<TRVCPULookupCube>();
    cube->nodes.resize(64 * 64 * 64 + 1);  // the AVX2 look-up reads one past the last
    for (size_t b = 0; b < 64; ++b) {
        for (size_t g = 0; g < 64; ++g) {
            for (size_t r = 0; r < 64; ++r) {
                const uint8_t* p = rgba.data() + (((b / 8) * 64 + g) * 512 + (b % 8) * 64 + r) * 4;
                cube->nodes[(b * 64 + g) * 64 + r] =
                    static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16;
            }
        }
    }
    return cube;
}

TRVCPUPointOp TRVCPUPointOp::lookupTable(std::shared_ptr<const TRVCPULookupCube> cube, float intensity) {
    TRVCPUPointOp op;
    op.kind = Kind::Lookup;
    op.lookup = std::move(cube);
    op.value = intensity;
    return op;
}

namespace {

void huePixel(float turn, uint8_t* px) {
    float r = unit(px[R]), g = unit(px[G]), b = unit(px[B]);
    const float y = 0.299f * r + 0.587f * g + 0.114f * b;
    float i = 0.595716f * r - 0.274453f * g - 0.321263f * b;
    float q = 0.211456f * r - 0.522591f * g + 0.31135f * b;
    const float chroma = std::sqrt(i * i + q * q);
    if (!(chroma > 0.00001f && turn != 0.0f)) return;
    const float hue = std::atan2(q, i) - turn;
    q = chroma * std::sin(hue);
    i = chroma * std::cos(hue);
    r = y + 0.9563f * i + 0.6210f * q;
    g = y - 0.2721f * i - 0.6474f * q;
    b = y - 1.1070f * i + 1.7046f * q;
    px[R] = unorm8(r);
    px[G] = unorm8(g);
    px[B] = unorm8(b);
}

void applyOne(const TRVCPUPointOp& op, uint8_t* px, int pixels) {
    using Kind = TRVCPUPointOp::Kind;
    switch (op.kind) {
        case Kind::ChannelTables:
            // One table for all three (every table-made step): the span does them together.
            if (op.tables[0] == op.tables[1] && op.tables[1] == op.tables[2]) {
                trvcpu::tableSpan(op.tables[0].data(), px, pixels);
                break;
            }
            for (int p = 0; p < pixels; ++p, px += 4) {
                px[R] = op.tables[0][px[R]];
                px[G] = op.tables[1][px[G]];
                px[B] = op.tables[2][px[B]];
            }
            break;
        case Kind::Matrix: {
            const auto& m = op.matrix;
            for (int p = 0; p < pixels; ++p, px += 4) {
                const float in[4] = {unit(px[R]), unit(px[G]), unit(px[B]), unit(px[A])};
                float out[4];
                for (size_t row = 0; row < 4; ++row) {
                    out[row] = m[row][0] * in[0] + m[row][1] * in[1] + m[row][2] * in[2] + m[row][3] * in[3];
                }
                px[R] = unorm8(out[0]);
                px[G] = unorm8(out[1]);
                px[B] = unorm8(out[2]);
                px[A] = unorm8(out[3]);
            }
            break;
        }
        case Kind::Saturation:
            for (int p = 0; p < pixels; ++p, px += 4) {
                const float r = unit(px[R]), g = unit(px[G]), b = unit(px[B]);
                const float l = 0.2125f * r + 0.7154f * g + 0.0721f * b;
                px[R] = unorm8(l + (r - l) * op.value);
                px[G] = unorm8(l + (g - l) * op.value);
                px[B] = unorm8(l + (b - l) * op.value);
            }
            break;
        case Kind::Hue:
            for (int p = 0; p < pixels; ++p, px += 4) huePixel(op.value, px);
            break;
        case Kind::Lookup:
            if (!op.lookup) break;
            trvcpu::lookupSpan(op.lookup->nodes.data(), op.value, px, pixels);
            break;
    }
}

}  // namespace

void TRVCPUApplyPointOps(const std::vector<TRVCPUPointOp>& ops, uint8_t* bgra, int pixels) {
    // In short runs so that a run stays in the cache between operations.
    constexpr int kRun = 256;
    for (int start = 0; start < pixels; start += kRun) {
        const int count = std::min(kRun, pixels - start);
        for (const auto& op : ops) applyOne(op, bgra + static_cast<size_t>(start) * 4, count);
    }
}

// ---- conversion ----

namespace {

// A bilinear step in 8 bits as the rasteriser's texture unit takes it: a weight in 1/256, rounded.
inline int lerp8(int a, int b, int w) { return a + ((w * (b - a) + 128) >> 8); }

}  // namespace

// The GL texture's bilinear read of the half-size chroma plane is in 8 bits as the rasteriser does
// it: a weight in 1/256, rounded, first along the row (chromaAlongSpan) and then between the rows
// (centredChromaSpan).
void TRVCPUConvertNV12Rows(const TRVCPUNV12& in, const float* m, TRVCPUPicture& out, int y0, int y1) {
    const int cw = (in.width + 1) / 2, ch = (in.height + 1) / 2;
    const size_t sites = static_cast<size_t>(cw) * 2;
    // Kept by each thread from band to band: a frame allocates nothing here.
    thread_local std::vector<float> u, v;
    thread_local std::vector<int16_t> upper, lower;
    u.resize(sites);
    v.resize(sites);
    upper.resize(sites * 2);
    lower.resize(sites * 2);
    const float yOffset = in.videoRange ? trvcpu::halfPrecision(16.0f / 255.0f) : 0.0f;
    int upperRow = -1, lowerRow = -1;
    for (int y = y0; y < y1; ++y) {
        // The chroma texel row at y / 2 - 0.25: a quarter of the neighbour on the far side.
        const int above = (y & 1) ? y / 2 : y / 2 - 1;
        const int wy = (y & 1) ? 64 : 192;
        const int r0 = std::clamp(above, 0, ch - 1), r1 = std::clamp(above + 1, 0, ch - 1);
        if (r0 == lowerRow) {
            std::swap(upper, lower);
            upperRow = lowerRow;
            lowerRow = -1;
        }
        if (r0 != upperRow) trvcpu::chromaAlongSpan(in.chroma + static_cast<size_t>(r0) * in.chromaStride, cw, upper.data());
        if (r1 != lowerRow) trvcpu::chromaAlongSpan(in.chroma + static_cast<size_t>(r1) * in.chromaStride, cw, lower.data());
        upperRow = r0;
        lowerRow = r1;
        trvcpu::centredChromaSpan(upper.data(), lower.data(), wy, static_cast<int>(sites), u.data());
        trvcpu::centredChromaSpan(upper.data() + sites, lower.data() + sites, wy, static_cast<int>(sites), v.data());
        trvcpu::convertSpan(in.luma + static_cast<size_t>(y) * in.lumaStride, u.data(), v.data(), m, yOffset, in.width,
                            out.row(y));
    }
}

// ---- bilateral ----

int TRVCPUBilateralReach(const TRVCPUBilateral& f) { return static_cast<int>(f.weights.size() / 2) * f.spacing; }

void TRVCPUBilateralRows(const TRVCPUBilateral& f, const TRVCPUPicture& in, TRVCPUPicture& out, int y0, int y1) {
    const int width = in.width, height = in.height;
    const int count = static_cast<int>(f.weights.size()), centre = count / 2;
    if (count == 0 || count > kMaxBilateralTaps || width <= 0 || height <= 0) return;
    const int pad = centre * f.spacing;
    const float factor = f.factor;
    // The vertical pass's row, with `pad` clamped pixels on each side for the horizontal taps.
    std::vector<uint8_t> padded(static_cast<size_t>(width + 2 * pad) * 4);
    uint8_t* middle = padded.data() + static_cast<size_t>(pad) * 4;
    const uint8_t* taps[kMaxBilateralTaps];
    for (int y = y0; y < y1; ++y) {
        for (int k = 0; k < count; ++k) taps[k] = in.row(std::clamp(y + (k - centre) * f.spacing, 0, height - 1));
        // The first pass is stored in 8 bits before the second reads it.
        trvcpu::bilateralSpan(taps, f.weights.data(), count, centre, factor, width, middle);
        for (int i = 0; i < pad; ++i) {
            std::memcpy(padded.data() + static_cast<size_t>(i) * 4, middle, 4);
            std::memcpy(middle + static_cast<size_t>(width + i) * 4, middle + static_cast<size_t>(width - 1) * 4, 4);
        }
        for (int k = 0; k < count; ++k) taps[k] = middle + static_cast<ptrdiff_t>((k - centre) * f.spacing) * 4;
        trvcpu::bilateralSpan(taps, f.weights.data(), count, centre, factor, width, out.row(y));
    }
}

namespace {

// The paired bilateral's working rows, kept by each thread from band to band.
struct PairedScratch {
    std::vector<float> planes;      // the vertical pass's ring of input rows: three planes each
    std::vector<uint8_t> opaque;    // per ring row
    std::vector<float> weights;     // per tap distance: a ring of pair weights between rows
    std::vector<uint8_t> padded;    // the vertical pass's row with its pads (and room for whole vectors)
    std::vector<float> rowPlanes;   // that row's planes
    std::vector<float> rowWeights;  // per tap distance: pair weights along that row
};

int ringSlot(int v, int size) { return ((v % size) + size) % size; }

bool symmetric(const std::vector<float>& weights) {
    for (size_t k = 0; k < weights.size() / 2; ++k) {
        if (weights[k] != weights[weights.size() - 1 - k]) return false;
    }
    return true;
}

int wholeEights(int n) { return (n + 7) / 8 * 8; }

}  // namespace

void TRVCPUBilateralRowsPaired(const TRVCPUBilateral& f, const TRVCPUPicture& in, TRVCPUPicture& out, int y0, int y1) {
    const int width = in.width, height = in.height;
    const int count = static_cast<int>(f.weights.size()), c = count / 2, s = f.spacing;
    const int n8 = width / 8 * 8;
    if (!trvcpu::hasAVX2() || count < 3 || count % 2 == 0 || count > kMaxBilateralTaps || s <= 0 || n8 == 0 ||
        height <= 0 || !symmetric(f.weights)) {
        TRVCPUBilateralRows(f, in, out, y0, y1);
        return;
    }
    const int pad = c * s, ringRows = 2 * pad + 1, weightRows = pad + 1;
    const float factor = f.factor;
    const float* w = f.weights.data();
    thread_local PairedScratch scratch;
    const size_t plane = static_cast<size_t>(wholeEights(width));  // texelPlanes reads the whole row
    scratch.planes.resize(plane * 3 * static_cast<size_t>(ringRows));
    scratch.opaque.resize(static_cast<size_t>(ringRows));
    scratch.weights.resize(plane * static_cast<size_t>(c) * static_cast<size_t>(weightRows));
    // Along a row: pair weights from position -pad up to the last whole eight, planes to pad beyond.
    const int rowWeightCount = wholeEights(n8 + pad);
    const int rowPlaneCount = wholeEights(std::max(rowWeightCount + pad, width + 2 * pad));
    scratch.padded.resize(static_cast<size_t>(std::max(width + 2 * pad, rowPlaneCount)) * 4);
    scratch.rowPlanes.resize(static_cast<size_t>(rowPlaneCount) * 3);
    scratch.rowWeights.resize(static_cast<size_t>(rowWeightCount) * static_cast<size_t>(c));
    auto planesOf = [&](int v) {
        float* base = scratch.planes.data() + plane * 3 * static_cast<size_t>(ringSlot(v, ringRows));
        return std::array<float*, 3>{base, base + plane, base + 2 * plane};
    };
    auto weightsOf = [&](int j, int v) {
        return scratch.weights.data() + plane * (static_cast<size_t>(j - 1) * static_cast<size_t>(weightRows) +
                                                 static_cast<size_t>(ringSlot(v, weightRows)));
    };
    uint8_t* middle = scratch.padded.data() + static_cast<size_t>(pad) * 4;
    const uint8_t* taps[kMaxBilateralTaps];
    const float* tapPlanes[3 * kMaxBilateralTaps];
    const float* tapWeights[kMaxBilateralTaps];
    // Virtual rows v from pad above the band to pad below it, each clamped into the picture: row v
    // pairs with row v + j x spacing once both are read, and output row u = v - pad has all it needs.
    for (int v = y0 - pad; v < y1 + pad; ++v) {
        const auto p = planesOf(v);
        scratch.opaque[static_cast<size_t>(ringSlot(v, ringRows))] =
            trvcpu::texelPlanes(in.row(std::clamp(v, 0, height - 1)), width, p.data()) ? 1 : 0;
        if (v >= y0) {
            for (int j = 1; j <= c; ++j) {
                if (v - j * s >= y1) continue;  // pairs below the band's last row weigh for nothing in it
                const auto q = planesOf(v - j * s);
                trvcpu::pairWeights(q.data(), p.data(), w[c + j], factor, n8, weightsOf(j, v - j * s));
            }
        }
        const int u = v - pad;
        if (u < y0) continue;
        bool opaque = true;
        for (int k = 0; k < count; ++k) {
            const int tap = u + (k - c) * s;
            taps[k] = in.row(std::clamp(tap, 0, height - 1));
            opaque = opaque && scratch.opaque[static_cast<size_t>(ringSlot(tap, ringRows))] != 0;
            const auto planes = planesOf(tap);
            for (int ch = 0; ch < 3; ++ch) tapPlanes[3 * k + ch] = planes[static_cast<size_t>(ch)];
            if (k != c) tapWeights[k] = k < c ? weightsOf(c - k, tap) : weightsOf(k - c, u);
        }
        // The first pass is stored in 8 bits before the second reads it; past the last whole eight
        // both passes take the plain loop, as bilateralSpan does.
        if (opaque) {
            trvcpu::pairedMean(tapPlanes, tapWeights, count, c, w[c], n8, middle);
            const uint8_t* rest[kMaxBilateralTaps];
            for (int k = 0; k < count; ++k) rest[k] = taps[k] + 4 * n8;
            trvcpu::bilateralSpanPlain(rest, w, count, c, factor, width - n8, middle + 4 * n8);
        } else {
            trvcpu::bilateralSpan(taps, w, count, c, factor, width, middle);
        }
        for (int i = 0; i < pad; ++i) {
            std::memcpy(scratch.padded.data() + static_cast<size_t>(i) * 4, middle, 4);
            std::memcpy(middle + static_cast<size_t>(width + i) * 4, middle + static_cast<size_t>(width - 1) * 4, 4);
        }
        for (int k = 0; k < count; ++k) taps[k] = middle + static_cast<ptrdiff_t>((k - c) * s) * 4;
        float* rowPlanes[3] = {scratch.rowPlanes.data(), scratch.rowPlanes.data() + rowPlaneCount,
                               scratch.rowPlanes.data() + 2 * static_cast<size_t>(rowPlaneCount)};
        // Positions from -pad: index i is pixel i - pad of the row.
        if (!trvcpu::texelPlanes(scratch.padded.data(), width + 2 * pad, rowPlanes)) {
            trvcpu::bilateralSpan(taps, w, count, c, factor, width, out.row(u));
            continue;
        }
        // The planes' tail past the row's pads is never weighed into a result: any bytes will do.
        if (rowPlaneCount > width + 2 * pad) {
            const int from = width + 2 * pad;
            trvcpu::texelPlanes(scratch.padded.data() + static_cast<size_t>(from) * 4, rowPlaneCount - from,
                                std::array<float*, 3>{rowPlanes[0] + from, rowPlanes[1] + from, rowPlanes[2] + from}.data());
        }
        for (int j = 1; j <= c; ++j) {
            const float* q[3] = {rowPlanes[0] + j * s, rowPlanes[1] + j * s, rowPlanes[2] + j * s};
            trvcpu::pairWeights(rowPlanes, q, w[c + j], factor, rowWeightCount,
                                scratch.rowWeights.data() + static_cast<size_t>(j - 1) * static_cast<size_t>(rowWeightCount));
        }
        for (int k = 0; k < count; ++k) {
            const int at = pad + (k - c) * s;
            for (int ch = 0; ch < 3; ++ch) tapPlanes[3 * k + ch] = rowPlanes[ch] + at;
            if (k == c) continue;
            const int j = std::abs(k - c);
            // Tap -j at x is the pair (x - j s, x); tap +j the pair (x, x + j s).
            tapWeights[k] = scratch.rowWeights.data() + static_cast<size_t>(j - 1) * static_cast<size_t>(rowWeightCount) +
                            (k < c ? at : pad);
        }
        trvcpu::pairedMean(tapPlanes, tapWeights, count, c, w[c], n8, out.row(u));
        const uint8_t* rest[kMaxBilateralTaps];
        for (int k = 0; k < count; ++k) rest[k] = taps[k] + 4 * n8;
        trvcpu::bilateralSpanPlain(rest, w, count, c, factor, width - n8, out.row(u) + 4 * n8);
    }
}

void TRVCPUBilateralFilter(const TRVCPUBilateral& f, const TRVCPUPicture& in, TRVCPUPicture& out) {
    out.resize(in.width, in.height);
    TRVCPUParallelRows(in.height, in.width, [&](int y0, int y1) { TRVCPUBilateralRowsPaired(f, in, out, y0, y1); });
}

// ---- sharpening ----

void TRVCPUSharpen(float s, const TRVCPUPicture& in, TRVCPUPicture& out) {
    out.resize(in.width, in.height);
    const int w = in.width, h = in.height;
    TRVCPUParallelRows(h, w, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const uint8_t* up = in.row(std::max(0, y - 1));
            const uint8_t* mid = in.row(y);
            const uint8_t* down = in.row(std::min(h - 1, y + 1));
            uint8_t* o = out.row(y);
            for (int x = 0; x < w; ++x) {
                const int l = std::max(0, x - 1), r = std::min(w - 1, x + 1);
                for (int c = 0; c < 3; ++c) {
                    const float v = unit(mid[4 * x + c]) * (1.0f + 4.0f * s) -
                                    s * (unit(mid[4 * l + c]) + unit(mid[4 * r + c]) + unit(up[4 * x + c]) +
                                         unit(down[4 * x + c]));
                    o[4 * x + c] = unorm8(v);
                }
                // Alpha from the sample one row on (the shader's "bottom").
                o[4 * x + A] = down[4 * x + A];
            }
        }
    });
}

// ---- skin smoothing ----

namespace {

// A single-channel picture in 8 bits over storage kept between frames.
struct Grey {
    int width = 0, height = 0;
    uint8_t* v = nullptr;
    Grey(int w, int h, std::vector<uint8_t>& storage) : width(w), height(h) {
        storage.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
        v = storage.data();
    }
    uint8_t at(int x, int y) const {
        x = std::clamp(x, 0, width - 1);
        y = std::clamp(y, 0, height - 1);
        return v[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
    }
    uint8_t& operator()(int x, int y) { return v[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)]; }
    const uint8_t* row(int y) const { return v + static_cast<size_t>(std::clamp(y, 0, height - 1)) * static_cast<size_t>(width); }
    // Row y (clamped) as unit floats with `pad` clamped pixels on each side: the inner loops then
    // read neighbours without a test.
    const float* paddedRow(int y, int pad, std::vector<float>& out) const {
        out.resize(static_cast<size_t>(width + 2 * pad));
        const uint8_t* source = row(y);
        for (int x = -pad; x < width + pad; ++x) out[static_cast<size_t>(x + pad)] = unit(source[std::clamp(x, 0, width - 1)]);
        return out.data() + pad;
    }
};

// The edge map's programs work at low and medium precision: each step rounds to a half float.
inline float halfStep(float v) { return trvcpu::halfPrecision(v); }

// The five-tap Gaussian of sigma 1, vertical then horizontal, each pass stored in 8 bits.
void gaussian5(const Grey& in, Grey& vertical, Grey& out) {
    float weights[5];
    float sum = 0;
    for (int k = -2; k <= 2; ++k) sum += weights[k + 2] = std::exp(-static_cast<float>(k * k) / 2.0f);
    for (float& w : weights) w = halfStep(w / sum);
    TRVCPUParallelRows(in.height, in.width, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const uint8_t* rows[5];
            for (int k = -2; k <= 2; ++k) rows[k + 2] = in.row(y + k);
            uint8_t* d = &vertical(0, y);
            for (int x = 0; x < in.width; ++x) {
                float s = 0;
                for (int k = 0; k < 5; ++k) s = halfStep(s + halfStep(weights[k] * unit(rows[k][x])));
                d[x] = unorm8(s);
            }
        }
    });
    TRVCPUParallelRows(in.height, in.width, [&](int y0, int y1) {
        std::vector<float> padded;
        for (int y = y0; y < y1; ++y) {
            const float* r = vertical.paddedRow(y, 2, padded);
            uint8_t* d = &out(0, y);
            for (int x = 0; x < in.width; ++x) {
                float s = 0;
                for (int k = -2; k <= 2; ++k) s = halfStep(s + halfStep(weights[k + 2] * r[x + k]));
                d[x] = unorm8(s);
            }
        }
    });
}

}  // namespace

// Where the suppression's two reads land along each axis, as the texture unit places them: the
// texel and the fraction (in 1/256) towards the next, for a step of -1, +1/256 (a stored 0.5) and
// +1 texel. The read ahead adds the step at full precision; the one behind subtracts it from
// the coordinate at half precision, which lands up to 8/256 of a texel off at 96 pixels.
class TRVCPUSuppressionReads {
public:
    struct At {
        int texel = 0, fraction = 0;
    };
    class Axis {
    public:
        explicit Axis(int size) : ahead_(static_cast<size_t>(size)), behind_(static_cast<size_t>(size)) {
            const float texel = 1.0f / static_cast<float>(size);
            const float steps[3] = {-1.0f, halfStep(halfStep(2.0f * unit(128)) - 1.0f), 1.0f};
            auto place = [size](float coordinate) {
                const int at = static_cast<int>(std::nearbyint(coordinate * static_cast<float>(size) * 256.0f)) - 128;
                return At{at >> 8, at & 255};
            };
            for (int i = 0; i < size; ++i) {
                const auto coordinate = static_cast<float>((i + 0.5) / size);
                for (size_t k = 0; k < 3; ++k) {
                    const float step = steps[k] * texel;
                    ahead_[static_cast<size_t>(i)][k] = place(coordinate + step);
                    behind_[static_cast<size_t>(i)][k] = place(halfStep(halfStep(coordinate) - step));
                }
            }
        }
        int size() const { return static_cast<int>(ahead_.size()); }
        At ahead(int i, int step) const { return ahead_[static_cast<size_t>(i)][static_cast<size_t>(step)]; }
        At behind(int i, int step) const { return behind_[static_cast<size_t>(i)][static_cast<size_t>(step)]; }

    private:
        std::vector<std::array<At, 3>> ahead_, behind_;
    };
    TRVCPUSuppressionReads(int width, int height) : alongX(width), alongY(height) {}
    const Axis alongX, alongY;
};

namespace {

// The Canny edge map: luminance, blur, directional Sobel, non-maximum suppression between the
// thresholds 0.1 and 0.4, weak-pixel inclusion.
void cannyEdges(const TRVCPUPicture& in, TRVCPUSmoothingScratch& scratch, Grey& edges) {
    const int w = in.width, h = in.height;
    auto& planes = scratch.planes;
    Grey luminance(w, h, planes[0]);
    const float wr = halfStep(0.2125f), wg = halfStep(0.7154f), wb = halfStep(0.0721f);
    TRVCPUParallelRows(h, w, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const uint8_t* px = in.row(y);
            uint8_t* d = &luminance(0, y);
            for (int x = 0; x < w; ++x, px += 4) {
                // The program's dot product at low precision, blue's term first.
                d[x] = unorm8(halfStep(halfStep(halfStep(wb * unit(px[B])) + halfStep(wg * unit(px[G]))) + halfStep(wr * unit(px[R]))));
            }
        }
    });
    Grey vertical(w, h, planes[1]), blurred(w, h, planes[2]);
    gaussian5(luminance, vertical, blurred);
    Grey magnitude(w, h, planes[3]), dirX(w, h, planes[4]), dirY(w, h, planes[5]);
    TRVCPUParallelRows(h, w, [&](int y0, int y1) {
        std::vector<float> padded[3];
        for (int y = y0; y < y1; ++y) {
            const float* rows[3];
            for (int dy = -1; dy <= 1; ++dy) rows[dy + 1] = blurred.paddedRow(y + dy, 1, padded[dy + 1]);
            for (int x = 0; x < w; ++x) {
                auto p = [&](int dx, int dy) { return rows[dy + 1][x + dx]; };
                // The program's sums term by term, as written.
                const float gx = halfStep(halfStep(halfStep(halfStep(halfStep(-p(-1, 1) - halfStep(2 * p(-1, 0))) - p(-1, -1)) + p(1, 1)) + halfStep(2 * p(1, 0))) + p(1, -1));
                const float gy = halfStep(halfStep(halfStep(halfStep(halfStep(-p(-1, -1) - halfStep(2 * p(0, -1))) - p(1, -1)) + p(-1, 1)) + halfStep(2 * p(0, 1))) + p(1, 1));
                const float m = halfStep(std::sqrt(halfStep(halfStep(gx * gx) + halfStep(gy * gy))));
                float nx = 0, ny = 0;
                if (m > 0) {
                    const float snap = halfStep(0.617316f);
                    nx = halfStep(gx / m);
                    ny = halfStep(gy / m);
                    nx = (nx > 0 ? 1.0f : nx < 0 ? -1.0f : 0.0f) * std::floor(halfStep(std::fabs(nx) + snap));
                    ny = (ny > 0 ? 1.0f : ny < 0 ? -1.0f : 0.0f) * std::floor(halfStep(std::fabs(ny) + snap));
                }
                magnitude(x, y) = unorm8(m);
                dirX(x, y) = unorm8((nx + 1) * 0.5f);
                dirY(x, y) = unorm8((ny + 1) * 0.5f);
            }
        }
    });
    Grey suppressed(w, h, planes[6]);
    auto& reads = scratch.suppressionReads;
    if (!reads || reads->alongX.size() != w || reads->alongY.size() != h) reads = std::make_shared<const TRVCPUSuppressionReads>(w, h);
    const TRVCPUSuppressionReads::Axis& alongX = reads->alongX;
    const TRVCPUSuppressionReads::Axis& alongY = reads->alongY;
    TRVCPUParallelRows(h, w, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            for (int x = 0; x < w; ++x) {
                // Stored directions are 0, 0.5 or 1 per axis.
                auto step = [](uint8_t d) { return d < 64 ? 0 : d > 192 ? 2 : 1; };
                const int sx = step(dirX(x, y)), sy = step(dirY(x, y));
                auto read = [&](TRVCPUSuppressionReads::At ax, TRVCPUSuppressionReads::At ay) {
                    auto along = [&](int row) { return lerp8(magnitude.at(ax.texel, row), magnitude.at(ax.texel + 1, row), ax.fraction); };
                    return static_cast<uint8_t>(lerp8(along(ay.texel), along(ay.texel + 1), ay.fraction));
                };
                const float current = unit(magnitude(x, y));
                const float first = unit(read(alongX.ahead(x, sx), alongY.ahead(y, sy)));
                const float second = unit(read(alongX.behind(x, sx), alongY.behind(y, sy)));
                float multiplier = (current >= first ? 1.0f : 0.0f) * (current >= second ? 1.0f : 0.0f);
                const float lower = halfStep(0.1f), upper = halfStep(0.4f);
                const float t = std::clamp(halfStep(halfStep(current - lower) / halfStep(upper - lower)), 0.0f, 1.0f);
                // smoothstep as t x (t x (3 - 2t)), each step rounded.
                multiplier = halfStep(multiplier * halfStep(t * halfStep(t * halfStep(3.0f - halfStep(2.0f * t)))));
                suppressed(x, y) = unorm8(multiplier);
            }
        }
    });
    TRVCPUParallelRows(h, w, [&](int y0, int y1) {
        std::vector<float> padded[3];
        for (int y = y0; y < y1; ++y) {
            const float* rows[3];
            for (int dy = -1; dy <= 1; ++dy) rows[dy + 1] = suppressed.paddedRow(y + dy, 1, padded[dy + 1]);
            for (int x = 0; x < w; ++x) {
                // In the program's order: bottom left, top right, top left, bottom right, left,
                // right, bottom, top, centre.
                auto q = [&](int dx, int dy) { return rows[dy + 1][x + dx]; };
                const float terms[9] = {q(-1, 1), q(1, -1), q(-1, -1), q(1, 1), q(-1, 0), q(1, 0), q(0, 1), q(0, -1), q(0, 0)};
                float sum = 0;
                for (float term : terms) sum = halfStep(sum + term);
                edges(x, y) = (sum >= 1.5f && unit(suppressed(x, y)) >= halfStep(0.01f)) ? 255 : 0;
            }
        }
    });
}

}  // namespace

namespace {

// The brightening curve ln(1 + 0.2 v) / ln 1.2 to 8 bits at the 256 byte values.
struct BrighteningCurve {
    std::array<uint8_t, 256> atByte{};
    BrighteningCurve() {
        for (int i = 0; i < 256; ++i) atByte[static_cast<size_t>(i)] = curveByte(unit(static_cast<uint8_t>(i)));
    }
    static uint8_t curveByte(float v) { return unorm8(std::log(1.0f + 0.2f * v) / std::log(1.2f)); }
};
const BrighteningCurve kBrightening;

}  // namespace

void TRVCPUSkinSmoothing(float smoothDegree, float bilateralFactor, const TRVCPUPicture& in, TRVCPUPicture& out,
                         TRVCPUSmoothingScratch& scratch) {
    TRVCPUPicture& smoothed = scratch.smoothed;
    TRVCPUBilateralFilter(TRVCPUBilateral{{0.05f, 0.09f, 0.12f, 0.15f, 0.18f, 0.15f, 0.12f, 0.09f, 0.05f}, 4, bilateralFactor},
                          in, smoothed);
    Grey edges(in.width, in.height, scratch.planes[7]);
    cannyEdges(in, scratch, edges);
    // The curve of a skin pixel's mix, for every pair of frame and smoothed bytes at this degree:
    // exact where steps between the byte values would land a level off.
    auto& mixed = scratch.mixedCurve;
    if (mixed.size() != 256 * 256 || !(scratch.mixedDegree == smoothDegree)) {
        mixed.resize(256 * 256);
        for (int o = 0; o < 256; ++o) {
            for (int b = 0; b < 256; ++b) {
                const float v = (1.0f - smoothDegree) * (unit(static_cast<uint8_t>(o)) - unit(static_cast<uint8_t>(b))) +
                                unit(static_cast<uint8_t>(b));
                mixed[static_cast<size_t>(o) * 256 + static_cast<size_t>(b)] = BrighteningCurve::curveByte(v);
            }
        }
        scratch.mixedDegree = smoothDegree;
    }
    out.resize(in.width, in.height);
    TRVCPUParallelRows(in.height, in.width, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const uint8_t* o = in.row(y);
            const uint8_t* b = smoothed.row(y);
            const uint8_t* e = edges.v + static_cast<size_t>(y) * static_cast<size_t>(in.width);
            uint8_t* d = out.row(y);
            for (int x = 0; x < in.width; ++x, o += 4, b += 4, d += 4) {
                const float r = unit(o[R]), g = unit(o[G]), bl = unit(o[B]);
                const float spread = std::max({r, g, bl}) - std::min({r, g, bl});
                const bool skin = unit(e[x]) < 0.2f && r > 0.3725f && g > 0.1568f && bl > 0.0784f && r > bl &&
                                  spread > 0.0588f && std::fabs(r - g) > 0.0588f;
                if (!skin) {
                    for (int c = 0; c < 3; ++c) d[c] = kBrightening.atByte[o[c]];
                    d[A] = o[A];
                    continue;
                }
                for (int c = 0; c < 3; ++c) d[c] = mixed[static_cast<size_t>(o[c]) * 256 + b[c]];
                d[A] = unorm8((1.0f - smoothDegree) * (unit(o[A]) - unit(b[A])) + unit(b[A]));
            }
        }
    });
}
