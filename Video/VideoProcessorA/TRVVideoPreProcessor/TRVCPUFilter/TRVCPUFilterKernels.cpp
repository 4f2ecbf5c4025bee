#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVCPUFilter/TRVCPUFilterKernels.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "Platform/Dispatch/Dispatch.h"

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

inline float unit(uint8_t v) { return static_cast<float>(v) * (1.0f / 255.0f); }

// Below this many pixels a frame is done on the calling thread.
constexpr long kParallelPixels = 200000;

}  // namespace

void TRVCPUPicture::resize(int w, int h) {
    width = w;
    height = h;
    bgra.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
}

void TRVCPUParallelRows(int rows, int width, const std::function<void(int, int)>& band) {
    const long pixels = static_cast<long>(rows) * width;
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const int bands = pixels < kParallelPixels ? 1 : std::clamp(static_cast<int>(pixels / kParallelPixels) + 1, 2, std::min(cores, 8));
    if (bands == 1) {
        band(0, rows);
        return;
    }
    auto group = dispatch_group_create();
    const auto queue = dispatch_get_global_queue();
    const int step = (rows + bands - 1) / bands;
    // The caller takes the first band itself.
    for (int start = step; start < rows; start += step) {
        const int end = std::min(rows, start + step);
        dispatch_group_async(group, queue, [&band, start, end] { band(start, end); });
    }
    band(0, std::min(rows, step));
    dispatch_group_wait(group, DISPATCH_TIME_FOREVER);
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
    cube->nodes.resize(64 * 64 * 64);
    for (size_t b = 0; b < 64; ++b) {
        for (size_t g = 0; g < 64; ++g) {
            for (size_t r = 0; r < 64; ++r) {
                const uint8_t* p = rgba.data() + (((b / 8) * 64 + g) * 512 + (b % 8) * 64 + r) * 4;
                cube->nodes[(b * 64 + g) * 64 + r] =
                    static_cast<uint64_t>(p[0]) | static_cast<uint64_t>(p[1]) << 16 | static_cast<uint64_t>(p[2]) << 32;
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

// Per 8-bit channel value: the node below 63 x v / 255 and the fraction to the next in 1/256.
struct LookupAxis {
    std::array<uint8_t, 256> node{};
    std::array<uint16_t, 256> fraction{};
    std::array<float, 256> blueFraction{};
    LookupAxis() {
        for (int v = 0; v < 256; ++v) {
            const float at = 63.0f * unit(static_cast<uint8_t>(v));
            const float below = std::floor(at);
            node[static_cast<size_t>(v)] = static_cast<uint8_t>(below);
            fraction[static_cast<size_t>(v)] = static_cast<uint16_t>(std::lround((at - below) * 256.0f));
            blueFraction[static_cast<size_t>(v)] = at - below;
        }
    }
};
const LookupAxis kAxis;

constexpr uint64_t kLaneMask = 0x00FF00FF00FF00FFull;
constexpr uint64_t kLaneHalf = 0x0080008000800080ull;

// a + (b - a) x f / 256 in each 16-bit lane (8-bit filtering, as the rasteriser's).
inline uint64_t lerpLanes(uint64_t a, uint64_t b, uint64_t f) {
    return ((a * (256 - f) + b * f + kLaneHalf) >> 8) & kLaneMask;
}

// The look-up shader: bilinear reads in the tiles of floor and ceil of blue x 63, mixed by the
// fraction.
void lookupPixel(const uint64_t* nodes, float weight, uint8_t* px) {
    const size_t r0 = kAxis.node[px[R]], g0 = kAxis.node[px[G]], b0 = kAxis.node[px[B]];
    const uint64_t fr = kAxis.fraction[px[R]], fg = kAxis.fraction[px[G]];
    const float fb = kAxis.blueFraction[px[B]];
    const size_t r1 = std::min<size_t>(r0 + 1, 63), g1 = std::min<size_t>(g0 + 1, 63);
    const size_t b1 = fb > 0.0f ? std::min<size_t>(b0 + 1, 63) : b0;
    auto tile = [&](size_t b) {
        const uint64_t* t = nodes + b * 64 * 64;
        const uint64_t top = lerpLanes(t[g0 * 64 + r0], t[g0 * 64 + r1], fr);
        const uint64_t bottom = lerpLanes(t[g1 * 64 + r0], t[g1 * 64 + r1], fr);
        return lerpLanes(top, bottom, fg);
    };
    const uint64_t low = tile(b0), high = b1 == b0 ? low : tile(b1);
    const float in[3] = {unit(px[R]), unit(px[G]), unit(px[B])};
    uint8_t* out[3] = {&px[R], &px[G], &px[B]};
    for (int c = 0; c < 3; ++c) {
        const float l = static_cast<float>((low >> (16 * c)) & 0xff), h = static_cast<float>((high >> (16 * c)) & 0xff);
        const float graded = (l + (h - l) * fb) * (1.0f / 255.0f);
        *out[c] = unorm8(in[c] + (graded - in[c]) * weight);
    }
}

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
            for (int p = 0; p < pixels; ++p, px += 4) lookupPixel(op.lookup->nodes.data(), op.value, px);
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

// One row of the conversion from its luma and its chroma upsampled to full width.
TRV_AVX2_CLONES
void convertRow(const uint8_t* __restrict luma, const float* __restrict u, const float* __restrict v, const float* m,
                float yOffset, int width, uint8_t* __restrict out) {
    const float m0 = m[0], m1 = m[1], m2 = m[2], m3 = m[3], m4 = m[4], m5 = m[5], m6 = m[6], m7 = m[7], m8 = m[8];
    for (int x = 0; x < width; ++x) {
        const float l = static_cast<float>(luma[x]) * (1.0f / 255.0f) - yOffset;
        const float r = m0 * l + m3 * u[x] + m6 * v[x];
        const float g = m1 * l + m4 * u[x] + m7 * v[x];
        const float b = m2 * l + m5 * u[x] + m8 * v[x];
        out[4 * x + B] = static_cast<uint8_t>(std::min(std::max(b, 0.0f), 1.0f) * 255.0f + 0.5f);
        out[4 * x + G] = static_cast<uint8_t>(std::min(std::max(g, 0.0f), 1.0f) * 255.0f + 0.5f);
        out[4 * x + R] = static_cast<uint8_t>(std::min(std::max(r, 0.0f), 1.0f) * 255.0f + 0.5f);
        out[4 * x + A] = 255;
    }
}

}  // namespace

void TRVCPUConvertNV12Rows(const TRVCPUNV12& in, const float* m, TRVCPUPicture& out, int y0, int y1) {
    const int cw = (in.width + 1) / 2, ch = (in.height + 1) / 2;
    std::vector<float> cb(static_cast<size_t>(cw)), cr(static_cast<size_t>(cw));
    std::vector<float> u(static_cast<size_t>(cw) * 2), v(static_cast<size_t>(cw) * 2);
    const float yOffset = in.videoRange ? 16.0f / 255.0f : 0.0f;
    for (int y = y0; y < y1; ++y) {
        // The chroma texel row at y / 2 - 0.25: a quarter of the neighbour on the far side;
        // likewise along the row.
        const int c0 = y / 2;
        const int c1 = std::clamp((y & 1) ? c0 + 1 : c0 - 1, 0, ch - 1);
        const uint8_t* near = in.chroma + static_cast<size_t>(c0) * in.chromaStride;
        const uint8_t* far = in.chroma + static_cast<size_t>(c1) * in.chromaStride;
        for (int x = 0; x < cw; ++x) {
            cb[static_cast<size_t>(x)] = (0.75f * near[2 * x] + 0.25f * far[2 * x]) * (1.0f / 255.0f) - 0.5f;
            cr[static_cast<size_t>(x)] = (0.75f * near[2 * x + 1] + 0.25f * far[2 * x + 1]) * (1.0f / 255.0f) - 0.5f;
        }
        for (int n = 0; n < cw; ++n) {
            const size_t at = static_cast<size_t>(n);
            const size_t before = static_cast<size_t>(std::max(n - 1, 0)), after = static_cast<size_t>(std::min(n + 1, cw - 1));
            u[2 * at] = 0.75f * cb[at] + 0.25f * cb[before];
            u[2 * at + 1] = 0.75f * cb[at] + 0.25f * cb[after];
            v[2 * at] = 0.75f * cr[at] + 0.25f * cr[before];
            v[2 * at + 1] = 0.75f * cr[at] + 0.25f * cr[after];
        }
        convertRow(in.luma + static_cast<size_t>(y) * in.lumaStride, u.data(), v.data(), m, yOffset, in.width, out.row(y));
    }
}

// ---- bilateral ----

namespace {

// One bilateral pass over a line of n pixels: samples at k x step pixels (clamped at 0 and n - 1
// by `at`) around each centre. Channels are planar floats.
struct Planes {
    std::vector<float> c[4];
    void resize(size_t n) {
        for (auto& p : c) p.resize(n);
    }
};

void toPlanes(const uint8_t* px, int n, Planes& planes, size_t offset) {
    for (int x = 0; x < n; ++x) {
        for (int ch = 0; ch < 4; ++ch) planes.c[ch][offset + static_cast<size_t>(x)] = unit(px[4 * x + ch]);
    }
}

// out[x] from the tap lines (already clamped by the caller), tap by tap so that the inner loop
// runs along the line and vectorises.
TRV_AVX2_CLONES
void bilateralSpan(const float* const* taps[4], const float* weights, int count, int centre, float factor, int n,
                   float* const out[4]) {
    float* __restrict o0 = out[0];
    float* __restrict o1 = out[1];
    float* __restrict o2 = out[2];
    float* __restrict o3 = out[3];
    const float* __restrict c0 = taps[0][centre];
    const float* __restrict c1 = taps[1][centre];
    const float* __restrict c2 = taps[2][centre];
    const float* __restrict c3 = taps[3][centre];
    std::vector<float> totalStore(static_cast<size_t>(n));
    float* __restrict total = totalStore.data();
    const float wc = weights[centre];
    for (int x = 0; x < n; ++x) {
        total[x] = wc;
        o0[x] = c0[x] * wc;
        o1[x] = c1[x] * wc;
        o2[x] = c2[x] * wc;
        o3[x] = c3[x] * wc;
    }
    for (int k = 0; k < count; ++k) {
        if (k == centre) continue;
        const float* __restrict v0 = taps[0][k];
        const float* __restrict v1 = taps[1][k];
        const float* __restrict v2 = taps[2][k];
        const float* __restrict v3 = taps[3][k];
        const float wk = weights[k];
        for (int x = 0; x < n; ++x) {
            const float d0 = v0[x] - c0[x], d1 = v1[x] - c1[x], d2 = v2[x] - c2[x], d3 = v3[x] - c3[x];
            const float distance = __builtin_sqrtf(d0 * d0 + d1 * d1 + d2 * d2 + d3 * d3) * factor;
            const float w = wk * (1.0f - (distance < 1.0f ? distance : 1.0f));
            total[x] += w;
            o0[x] += v0[x] * w;
            o1[x] += v1[x] * w;
            o2[x] += v2[x] * w;
            o3[x] += v3[x] * w;
        }
    }
    for (int x = 0; x < n; ++x) {
        const float inverse = 1.0f / total[x];
        o0[x] *= inverse;
        o1[x] *= inverse;
        o2[x] *= inverse;
        o3[x] *= inverse;
    }
}

// A bilateral pass along a row held in planes with `pad` clamped pixels on each side.
void horizontalPass(const TRVCPUBilateral& f, Planes& padded, int width, int pad, uint8_t* outRow, Planes& scratch) {
    const int count = static_cast<int>(f.weights.size()), centre = count / 2;
    for (int ch = 0; ch < 4; ++ch) {
        auto& plane = padded.c[ch];
        for (int i = 0; i < pad; ++i) {
            plane[static_cast<size_t>(i)] = plane[static_cast<size_t>(pad)];
            plane[static_cast<size_t>(pad + width + i)] = plane[static_cast<size_t>(pad + width - 1)];
        }
    }
    std::vector<const float*> tapPointers(static_cast<size_t>(count) * 4);
    const float* const* taps[4];
    for (int ch = 0; ch < 4; ++ch) {
        for (int k = 0; k < count; ++k) {
            tapPointers[static_cast<size_t>(ch * count + k)] =
                padded.c[ch].data() + pad + (k - centre) * f.spacing;
        }
        taps[ch] = tapPointers.data() + ch * count;
    }
    float* const out[4] = {scratch.c[0].data(), scratch.c[1].data(), scratch.c[2].data(), scratch.c[3].data()};
    bilateralSpan(taps, f.weights.data(), count, centre, f.factor, width, out);
    for (int x = 0; x < width; ++x) {
        for (int ch = 0; ch < 4; ++ch) outRow[4 * x + ch] = unorm8(out[ch][x]);
    }
}

}  // namespace

void TRVCPUBilateralFilter(const TRVCPUBilateral& f, const TRVCPUPicture& in, TRVCPUPicture& out) {
    out.resize(in.width, in.height);
    const int width = in.width, height = in.height;
    const int count = static_cast<int>(f.weights.size()), centre = count / 2;
    const int pad = centre * f.spacing;
    TRVCPUParallelRows(height, width, [&](int y0, int y1) {
        // The source rows of the band and its reach, as planes.
        const int first = std::max(0, y0 - pad), last = std::min(height - 1, y1 - 1 + pad);
        Planes rows;
        rows.resize(static_cast<size_t>(last - first + 1) * static_cast<size_t>(width));
        for (int y = first; y <= last; ++y) toPlanes(in.row(y), width, rows, static_cast<size_t>(y - first) * static_cast<size_t>(width));
        Planes vertical, padded, scratch;
        vertical.resize(static_cast<size_t>(width));
        padded.resize(static_cast<size_t>(width + 2 * pad));
        scratch.resize(static_cast<size_t>(width));
        std::vector<const float*> tapPointers(static_cast<size_t>(count) * 4);
        std::vector<uint8_t> quantised(static_cast<size_t>(width) * 4);
        for (int y = y0; y < y1; ++y) {
            const float* const* taps[4];
            for (int ch = 0; ch < 4; ++ch) {
                for (int k = 0; k < count; ++k) {
                    const int source = std::clamp(y + (k - centre) * f.spacing, 0, height - 1);
                    tapPointers[static_cast<size_t>(ch * count + k)] =
                        rows.c[ch].data() + static_cast<size_t>(source - first) * static_cast<size_t>(width);
                }
                taps[ch] = tapPointers.data() + ch * count;
            }
            float* const vout[4] = {vertical.c[0].data(), vertical.c[1].data(), vertical.c[2].data(), vertical.c[3].data()};
            bilateralSpan(taps, f.weights.data(), count, centre, f.factor, width, vout);
            // The first pass is stored in 8 bits before the second reads it.
            for (int ch = 0; ch < 4; ++ch) {
                for (int x = 0; x < width; ++x) {
                    padded.c[ch][static_cast<size_t>(pad + x)] = unit(unorm8(vertical.c[ch][static_cast<size_t>(x)]));
                }
            }
            horizontalPass(f, padded, width, pad, out.row(y), scratch);
        }
    });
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

// A single-channel picture in 8 bits.
struct Grey {
    int width = 0, height = 0;
    std::vector<uint8_t> v;
    Grey(int w, int h) : width(w), height(h), v(static_cast<size_t>(w) * static_cast<size_t>(h)) {}
    uint8_t at(int x, int y) const {
        x = std::clamp(x, 0, width - 1);
        y = std::clamp(y, 0, height - 1);
        return v[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
    }
    uint8_t& operator()(int x, int y) { return v[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)]; }
};

// The five-tap Gaussian of sigma 1, vertical then horizontal, each pass stored in 8 bits.
Grey gaussian5(const Grey& in) {
    float weights[5];
    float sum = 0;
    for (int k = -2; k <= 2; ++k) sum += weights[k + 2] = std::exp(-static_cast<float>(k * k) / 2.0f);
    for (float& w : weights) w /= sum;
    Grey vertical(in.width, in.height), out(in.width, in.height);
    for (int pass = 0; pass < 2; ++pass) {
        const Grey& src = pass == 0 ? in : vertical;
        Grey& dst = pass == 0 ? vertical : out;
        TRVCPUParallelRows(in.height, in.width, [&](int y0, int y1) {
            for (int y = y0; y < y1; ++y) {
                for (int x = 0; x < in.width; ++x) {
                    float s = 0;
                    for (int k = -2; k <= 2; ++k) s += weights[k + 2] * unit(pass == 0 ? src.at(x, y + k) : src.at(x + k, y));
                    dst(x, y) = unorm8(s);
                }
            }
        });
    }
    return out;
}

// The Canny edge map: luminance, blur, directional Sobel, non-maximum suppression between the
// thresholds 0.1 and 0.4, weak-pixel inclusion.
Grey cannyEdges(const TRVCPUPicture& in) {
    const int w = in.width, h = in.height;
    Grey luminance(w, h);
    for (int y = 0; y < h; ++y) {
        const uint8_t* px = in.row(y);
        for (int x = 0; x < w; ++x, px += 4) {
            luminance(x, y) = unorm8(0.2125f * unit(px[R]) + 0.7154f * unit(px[G]) + 0.0721f * unit(px[B]));
        }
    }
    const Grey blurred = gaussian5(luminance);
    Grey magnitude(w, h), dirX(w, h), dirY(w, h);
    TRVCPUParallelRows(h, w, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            for (int x = 0; x < w; ++x) {
                auto p = [&](int dx, int dy) { return unit(blurred.at(x + dx, y + dy)); };
                const float gx = -p(-1, 1) - 2 * p(-1, 0) - p(-1, -1) + p(1, 1) + 2 * p(1, 0) + p(1, -1);
                const float gy = -p(-1, -1) - 2 * p(0, -1) - p(1, -1) + p(-1, 1) + 2 * p(0, 1) + p(1, 1);
                const float m = std::sqrt(gx * gx + gy * gy);
                float nx = 0, ny = 0;
                if (m > 0) {
                    nx = gx / m;
                    ny = gy / m;
                    nx = (nx > 0 ? 1.0f : nx < 0 ? -1.0f : 0.0f) * std::floor(std::fabs(nx) + 0.617316f);
                    ny = (ny > 0 ? 1.0f : ny < 0 ? -1.0f : 0.0f) * std::floor(std::fabs(ny) + 0.617316f);
                }
                magnitude(x, y) = unorm8(m);
                dirX(x, y) = unorm8((nx + 1) * 0.5f);
                dirY(x, y) = unorm8((ny + 1) * 0.5f);
            }
        }
    });
    Grey suppressed(w, h);
    TRVCPUParallelRows(h, w, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            for (int x = 0; x < w; ++x) {
                // A stored 0.5 is a step of 1/255 texel: the read lands on the centre.
                auto step = [](uint8_t d) { return d < 64 ? -1 : d > 192 ? 1 : 0; };
                const int sx = step(dirX(x, y)), sy = step(dirY(x, y));
                const float current = unit(magnitude(x, y));
                const float first = unit(magnitude.at(x + sx, y + sy));
                const float second = unit(magnitude.at(x - sx, y - sy));
                float multiplier = (current >= first ? 1.0f : 0.0f) * (current >= second ? 1.0f : 0.0f);
                const float t = std::clamp((current - 0.1f) / (0.4f - 0.1f), 0.0f, 1.0f);
                multiplier *= t * t * (3.0f - 2.0f * t);
                suppressed(x, y) = unorm8(multiplier);
            }
        }
    });
    Grey edges(w, h);
    TRVCPUParallelRows(h, w, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            for (int x = 0; x < w; ++x) {
                float sum = 0;
                for (int dy = -1; dy <= 1; ++dy) {
                    for (int dx = -1; dx <= 1; ++dx) sum += unit(suppressed.at(x + dx, y + dy));
                }
                edges(x, y) = (sum >= 1.5f && unit(suppressed(x, y)) >= 0.01f) ? 255 : 0;
            }
        }
    });
    return edges;
}

}  // namespace

void TRVCPUSkinSmoothing(float smoothDegree, float bilateralFactor, const TRVCPUPicture& in, TRVCPUPicture& out) {
    TRVCPUPicture smoothed;
    TRVCPUBilateralFilter(TRVCPUBilateral{{0.05f, 0.09f, 0.12f, 0.15f, 0.18f, 0.15f, 0.12f, 0.09f, 0.05f}, 4, bilateralFactor},
                          in, smoothed);
    const Grey edges = cannyEdges(in);
    out.resize(in.width, in.height);
    const float log12 = std::log(1.2f);
    TRVCPUParallelRows(in.height, in.width, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const uint8_t* o = in.row(y);
            const uint8_t* b = smoothed.row(y);
            uint8_t* d = out.row(y);
            for (int x = 0; x < in.width; ++x, o += 4, b += 4, d += 4) {
                const float r = unit(o[R]), g = unit(o[G]), bl = unit(o[B]);
                const float spread = std::max({r, g, bl}) - std::min({r, g, bl});
                const bool skin = unit(edges.at(x, y)) < 0.2f && r > 0.3725f && g > 0.1568f && bl > 0.0784f && r > bl &&
                                  spread > 0.0588f && std::fabs(r - g) > 0.0588f;
                for (int c = 0; c < 4; ++c) {
                    float v = unit(o[c]);
                    if (skin) v = (1.0f - smoothDegree) * (v - unit(b[c])) + unit(b[c]);
                    d[c] = c == A ? unorm8(v) : unorm8(std::log(1.0f + 0.2f * v) / log12);
                }
            }
        }
    });
}
