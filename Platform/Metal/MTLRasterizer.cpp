/*
 * A software rasterizer for the Metal layer. MTLRasterize runs the pipeline's vertex function once
 * per vertex, maps the positions to pixels, and builds triangles from a list or a strip; each
 * triangle's texture coordinates are interpolated linearly in screen space. It then scans rows at
 * pixel centres, finds each triangle's span from its edge crossings, and hands chunks of up to 512
 * pixels to the fragment function, whose float RGBA output is stored or blended into the 8-bit
 * target. Large draws split their rows into bands that run at the same time on global queues.
 * MTLSampleSpan decodes texels for fragment functions, nearest or bilinear with clamp-to-edge;
 * MTLSpanReadsTexelRow and MTLClearTexture are helpers.
 */
#include "Platform/Metal/MTLRasterizer.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

#include "Platform/Metal/MTLShaderSupport.h"

namespace {

// kByte maps a byte 0..255 to 0..1.
constexpr float kByte = 1.0f / 255.0f;
// BGRA8 texture over memory in A, R, G, B byte order.
constexpr auto kARGBOrder = static_cast<MTLPixelFormat>(0xA8);

// Writes four floats as red, green, blue, alpha. Formats with fewer channels get 0 for the missing
// colours and 1 for alpha. The ARGB branch reads alpha from byte 0, and the final branch, BGRA,
// reads red from byte 2 and blue from byte 0.
template <MTLPixelFormat F>
inline void decode(const uint8_t* p, float* o) {
    if constexpr (F == MTLPixelFormatR8Unorm) {
        o[0] = p[0] * kByte;
        o[1] = 0;
        o[2] = 0;
        o[3] = 1;
    } else if constexpr (F == MTLPixelFormatRG8Unorm) {
        o[0] = p[0] * kByte;
        o[1] = p[1] * kByte;
        o[2] = 0;
        o[3] = 1;
    } else if constexpr (F == MTLPixelFormatRGBA8Unorm) {
        o[0] = p[0] * kByte;
        o[1] = p[1] * kByte;
        o[2] = p[2] * kByte;
        o[3] = p[3] * kByte;
    } else if constexpr (F == kARGBOrder) {
        o[0] = p[1] * kByte;
        o[1] = p[2] * kByte;
        o[2] = p[3] * kByte;
        o[3] = p[0] * kByte;
    } else {
        o[0] = p[2] * kByte;
        o[1] = p[1] * kByte;
        o[2] = p[0] * kByte;
        o[3] = p[3] * kByte;
    }
}

// Clamp-to-edge indexing: -1 becomes 0, and n becomes n-1.
inline long clampIndex(long i, long n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

// True when x is within the tolerance of an integer; for example 2.9995 with 1e-3 is true.
inline bool nearWhole(float x, float tolerance) { return std::fabs(x - std::nearbyint(x)) < tolerance; }

template <MTLPixelFormat F>
void sampleSpan(const MTLTexture& t, bool linear, const MTLFragmentSpan& s, float* out) {
    // Bytes per texel follow the format: R8 has 1, RG8 has 2, and the others have 4.
    constexpr size_t bpp = F == MTLPixelFormatR8Unorm ? 1 : (F == MTLPixelFormatRG8Unorm ? 2 : 4);
    const long W = static_cast<long>(t.width());
    const long H = static_cast<long>(t.height());
    const float fw = static_cast<float>(W);
    const float fh = static_cast<float>(H);
    if (linear) {
        // Texel space is shifted by half a texel so that whole numbers are texel centres. For
        // example, with W=4 and u=0.375, fx = 1.5 - 0.5 = 1.0, which is the centre of texel 1.
        const float fx = s.u * fw - 0.5f;
        const float fy = s.v * fh - 0.5f;
        const float sx = s.du * fw;
        const float sy = s.dv * fh;
        // If the start is within 1e-3 of a centre and the per-pixel steps are within 1e-5 of whole
        // texel counts, the bilinear weights would all be 0. The texels are then read directly,
        // and a step of 0 repeats one texel.
        if (nearWhole(fx, 1e-3f) && nearWhole(fy, 1e-3f) && nearWhole(sx, 1e-5f) && nearWhole(sy, 1e-5f)) {
            // Every sample lands on a texel centre: the texels themselves.
            long x = std::lround(fx), y = std::lround(fy);
            const long ix = std::lround(sx), iy = std::lround(sy);
            // When the row is constant and inside the texture, its pointer is fetched once and
            // only x is clamped per pixel. A row outside the texture falls through to the loop
            // below, which clamps y.
            if (iy == 0 && y >= 0 && y < H) {
                const uint8_t* row = t.rowData(static_cast<size_t>(y));
                for (int i = 0; i < s.count; ++i, x += ix) decode<F>(row + clampIndex(x, W) * bpp, out + 4 * i);
                return;
            }
            for (int i = 0; i < s.count; ++i, x += ix, y += iy) {
                decode<F>(t.rowData(static_cast<size_t>(clampIndex(y, H))) + clampIndex(x, W) * bpp, out + 4 * i);
            }
            return;
        }
        for (int i = 0; i < s.count; ++i) {
            const float px = fx + sx * static_cast<float>(i);
            const float py = fy + sy * static_cast<float>(i);
            const float x0f = std::floor(px);
            const float y0f = std::floor(py);
            const float ax = px - x0f;
            const float ay = py - y0f;
            const long x0 = static_cast<long>(x0f), y0 = static_cast<long>(y0f);
            // The four neighbours are clamped separately, so at an edge xa equals xb and the edge
            // texel is blended with itself.
            const long xa = clampIndex(x0, W), xb = clampIndex(x0 + 1, W);
            const uint8_t* r0 = t.rowData(static_cast<size_t>(clampIndex(y0, H)));
            const uint8_t* r1 = t.rowData(static_cast<size_t>(clampIndex(y0 + 1, H)));
            float c00[4], c10[4], c01[4], c11[4];
            decode<F>(r0 + xa * bpp, c00);
            decode<F>(r0 + xb * bpp, c10);
            decode<F>(r1 + xa * bpp, c01);
            decode<F>(r1 + xb * bpp, c11);
            float* o = out + 4 * i;
            // Each channel is mixed horizontally by ax and then vertically by ay; with ax=0.25,
            // top = 0.75·c00 + 0.25·c10.
            for (int c = 0; c < 4; ++c) {
                const float top = c00[c] + (c10[c] - c00[c]) * ax;
                const float bottom = c01[c] + (c11[c] - c01[c]) * ax;
                o[c] = top + (bottom - top) * ay;
            }
        }
        return;
    }
    // Nearest sampling takes floor(u·W), clamped: with u=1.0 and W=4 that gives 4, which is
    // clamped to texel 3.
    for (int i = 0; i < s.count; ++i) {
        const float u = s.u + s.du * static_cast<float>(i);
        const float v = s.v + s.dv * static_cast<float>(i);
        const long x = clampIndex(static_cast<long>(std::floor(u * fw)), W);
        const long y = clampIndex(static_cast<long>(std::floor(v * fh)), H);
        decode<F>(t.rowData(static_cast<size_t>(y)) + x * bpp, out + 4 * i);
    }
}

// Rounds to the nearest byte and saturates: 0.5 gives 128, 1.2 gives 255, and -0.1 gives 0.
inline uint8_t toByte(float x) {
    const float v = x * 255.0f + 0.5f;
    return static_cast<uint8_t>(v <= 0.0f ? 0.0f : (v >= 255.0f ? 255.0f : v));
}

// Only these three factors depend on anything; every other blend factor is treated as one.
inline float factor(MTLBlendFactor f, float sourceAlpha) {
    switch (f) {
        case MTLBlendFactorZero: return 0.0f;
        case MTLBlendFactorSourceAlpha: return sourceAlpha;
        case MTLBlendFactorOneMinusSourceAlpha: return 1.0f - sourceAlpha;
        default: return 1.0f;
    }
}

// A vertex in target pixel coordinates, with y growing downward, plus its texture coordinates.
struct ScreenVertex {
    double x, y;
    double u, v;
};

struct Triangle {
    ScreenVertex p[3];
    // u = u0 + ux (x - x0) + uy (y - y0), likewise v.
    double ux, uy, vx, vy;
    double ymin, ymax;
};

bool makeTriangle(const ScreenVertex& a, const ScreenVertex& b, const ScreenVertex& c, Triangle* t) {
    // d is twice the signed area. Near-zero or non-finite areas are rejected before the divisions
    // below, and either winding is accepted.
    const double d = (b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y);
    if (std::fabs(d) < 1e-12 || !std::isfinite(d)) return false;
    t->p[0] = a;
    t->p[1] = b;
    t->p[2] = c;
    // The gradients come from solving the u and v differences at b and c relative to a. For
    // example, with a=(0,0), b=(2,0), c=(0,2), u rising by 1 from a to b and c.u = a.u, d=4 and ux
    // = (1·2)/4 = 0.5 per pixel.
    t->ux = ((b.u - a.u) * (c.y - a.y) - (c.u - a.u) * (b.y - a.y)) / d;
    t->uy = ((b.x - a.x) * (c.u - a.u) - (c.x - a.x) * (b.u - a.u)) / d;
    t->vx = ((b.v - a.v) * (c.y - a.y) - (c.v - a.v) * (b.y - a.y)) / d;
    t->vy = ((b.x - a.x) * (c.v - a.v) - (c.x - a.x) * (b.v - a.v)) / d;
    t->ymin = std::min({a.y, b.y, c.y});
    t->ymax = std::max({a.y, b.y, c.y});
    return true;
}

// The x where the line at height yc crosses the edge, when the edge covers yc (half-open in y).
// An edge is always evaluated from its upper end, so two triangles sharing it agree exactly.
bool edgeCrossing(const ScreenVertex& p, const ScreenVertex& q, double yc, double* x) {
    const ScreenVertex* a = &p;
    const ScreenVertex* b = &q;
    // Ordering the endpoints by y, then x, makes both triangles that share an edge compute with
    // the same operands.
    if (b->y < a->y || (b->y == a->y && b->x < a->x)) std::swap(a, b);
    // Horizontal edges never cross a row. The range is half-open, so a row centre lying exactly on
    // a vertex is counted by only one of the two edges that meet there.
    if (a->y == b->y || yc < a->y || yc >= b->y) return false;
    *x = a->x + (yc - a->y) * (b->x - a->x) / (b->y - a->y);
    return true;
}

struct Target {
    MTLTexture* texture;
    long x0, x1, y0, y1;  // pixels whose centres lie in the viewport, within the texture
};

class DrawRunner {
public:
    DrawRunner(const MTLDrawCall& draw, std::vector<Triangle> triangles, Target target)
        : triangles_(std::move(triangles)), target_(target) {
        // The pipeline's fragment body, colour attachment 0's blend state and the draw's bindings
        // are cached, so runRows only reads const data that the bands share.
        const auto& desc = draw.state->descriptor();
        fragment_ = desc.fragmentFunction ? desc.fragmentFunction->fragmentBody() : nullptr;
        blend_ = desc.colorAttachments[0];
        for (size_t i = 0; i < kMTLMaxTextureArguments; ++i) stage_.textures[i] = draw.fragmentTextures[i].get();
        for (size_t i = 0; i < kMTLMaxSamplerArguments; ++i) stage_.samplers[i] = draw.samplers[i].get();
        for (size_t i = 0; i < kMTLMaxBufferArguments; ++i) {
            stage_.buffers[i] = draw.fragmentBuffers[i].get();
            stage_.offsets[i] = draw.fragmentOffsets[i];
        }
        // Fragment functions are given raw BGRA8 output bytes only when the target is BGRA8 and
        // blending is off; otherwise span.bgra is null.
        bgra_ = target.texture->pixelFormat() == MTLPixelFormatBGRA8Unorm;
        direct_ = bgra_ && !blend_.blendingEnabled;
    }

    bool hasFragment() const { return fragment_ != nullptr; }

    void runRows(long rowBegin, long rowEnd) const {
        // One 512×4 float scratch buffer per thread, so concurrent bands never share it; it is
        // sized once per thread.
        thread_local std::vector<float> scratch(static_cast<size_t>(kChunk) * 4);
        for (long row = rowBegin; row < rowEnd; ++row) {
            const double yc = static_cast<double>(row) + 0.5;
            for (const auto& t : triangles_) {
                // ymin is inclusive and ymax exclusive, matching the half-open rule in
                // edgeCrossing.
                if (yc < t.ymin || yc >= t.ymax) continue;
                double xs[2];
                int n = 0;
                for (int e = 0; e < 3 && n < 2; ++e) {
                    if (edgeCrossing(t.p[e], t.p[(e + 1) % 3], yc, &xs[n])) ++n;
                }
                if (n < 2) continue;
                const double xl = std::min(xs[0], xs[1]);
                const double xr = std::max(xs[0], xs[1]);
                // Pixel x is covered when its centre x+0.5 lies in [xl, xr). With xl=1.5 and
                // xr=4.2, begin is 1 and end is ceil(3.7)=4, so pixels 1 to 3 are drawn and pixels
                // on a shared edge are drawn once.
                long begin = static_cast<long>(std::ceil(xl - 0.5));
                long end = static_cast<long>(std::ceil(xr - 0.5));
                begin = std::max(begin, target_.x0);
                end = std::min(end, target_.x1);
                if (begin >= end) continue;
                shadeSpan(t, row, yc, begin, end, scratch.data());
            }
        }
    }

private:
    static constexpr int kChunk = 512;

    void shadeSpan(const Triangle& t, long row, double yc, long begin, long end, float* scratch) const {
        uint8_t* pixels = target_.texture->rowData(static_cast<size_t>(row));
        const ScreenVertex& a = t.p[0];
        for (long x = begin; x < end; x += kChunk) {
            const int count = static_cast<int>(std::min<long>(kChunk, end - x));
            const double xc = static_cast<double>(x) + 0.5;
            MTLFragmentSpan span;
            span.count = count;
            // u and v are evaluated from the plane equations at the chunk's first pixel centre;
            // since x advances by one pixel, the per-pixel steps are just ux and vx.
            span.u = static_cast<float>(a.u + t.ux * (xc - a.x) + t.uy * (yc - a.y));
            span.v = static_cast<float>(a.v + t.vx * (xc - a.x) + t.vy * (yc - a.y));
            span.du = static_cast<float>(t.ux);
            span.dv = static_cast<float>(t.vx);
            span.rgba = scratch;
            span.bgra = direct_ ? pixels + x * 4 : nullptr;
            // When the fragment function returns true nothing is stored; when it returns false its
            // float RGBA results in scratch are written out.
            if (!fragment_(stage_, span)) store(pixels + x * 4, scratch, count);
        }
    }

    void store(uint8_t* dst, const float* src, int count) const {
        // BGRA targets keep red in byte 2 and blue in byte 0; RGBA targets keep them the other way
        // round.
        const int ri = bgra_ ? 2 : 0;
        const int bi = bgra_ ? 0 : 2;
        if (!blend_.blendingEnabled) {
            for (int i = 0; i < count; ++i, dst += 4, src += 4) {
                dst[ri] = toByte(src[0]);
                dst[1] = toByte(src[1]);
                dst[bi] = toByte(src[2]);
                dst[3] = toByte(src[3]);
            }
            return;
        }
        for (int i = 0; i < count; ++i, dst += 4, src += 4) {
            // Each channel becomes src·srcFactor + dst·dstFactor, with the factors taken from the
            // source alpha only. With SourceAlpha/OneMinusSourceAlpha, sa=0.25, source red 1 and
            // destination red 0 give 0.25, stored as 64.
            const float sa = src[3];
            const float srgb = factor(blend_.sourceRGBBlendFactor, sa);
            const float drgb = factor(blend_.destinationRGBBlendFactor, sa);
            const float salpha = factor(blend_.sourceAlphaBlendFactor, sa);
            const float dalpha = factor(blend_.destinationAlphaBlendFactor, sa);
            const float dr = dst[ri] * kByte, dg = dst[1] * kByte, db = dst[bi] * kByte, da = dst[3] * kByte;
            dst[ri] = toByte(src[0] * srgb + dr * drgb);
            dst[1] = toByte(src[1] * srgb + dg * drgb);
            dst[bi] = toByte(src[2] * srgb + db * drgb);
            dst[3] = toByte(sa * salpha + da * dalpha);
        }
    }

    std::vector<Triangle> triangles_;
    Target target_;
    MTLFragmentFunctionBody fragment_ = nullptr;
    MTLRenderPipelineColorAttachmentDescriptor blend_;
    MTLFragmentStage stage_;
    bool bgra_ = true;
    bool direct_ = false;  // functions may write BGRA8 bytes themselves
};

}  // namespace

void MTLSampleSpan(const MTLTexture* texture, bool linear, const MTLFragmentSpan& span, float* out) {
    // A missing texture samples as all zeros.
    if (!texture) {
        std::fill(out, out + static_cast<size_t>(span.count) * 4, 0.0f);
        return;
    }
    // The ARGB byte-order flag is checked before the pixel format.
    if (texture->argbByteOrder()) {
        sampleSpan<kARGBOrder>(*texture, linear, span, out);
        return;
    }
    switch (texture->pixelFormat()) {
        case MTLPixelFormatR8Unorm: sampleSpan<MTLPixelFormatR8Unorm>(*texture, linear, span, out); break;
        case MTLPixelFormatRG8Unorm: sampleSpan<MTLPixelFormatRG8Unorm>(*texture, linear, span, out); break;
        case MTLPixelFormatRGBA8Unorm: sampleSpan<MTLPixelFormatRGBA8Unorm>(*texture, linear, span, out); break;
        case MTLPixelFormatBGRA8Unorm: sampleSpan<MTLPixelFormatBGRA8Unorm>(*texture, linear, span, out); break;
        // Unsupported formats sample as all zeros.
        default: std::fill(out, out + static_cast<size_t>(span.count) * 4, 0.0f); break;
    }
}

void MTLClearTexture(MTLTexture& texture, const MTLClearColor& color) {
    // The colour goes through toByte, so components outside 0..1 saturate.
    const uint8_t r = toByte(static_cast<float>(color.red));
    const uint8_t g = toByte(static_cast<float>(color.green));
    const uint8_t b = toByte(static_cast<float>(color.blue));
    const uint8_t a = toByte(static_cast<float>(color.alpha));
    uint8_t pixel[4] = {r, g, b, a};
    switch (texture.pixelFormat()) {
        case MTLPixelFormatBGRA8Unorm: pixel[0] = b; pixel[2] = r; break;
        case MTLPixelFormatRG8Unorm: pixel[1] = g; break;
        default: break;
    }
    // Only bpp bytes are copied per texel, so R8 takes red alone and RG8 takes red and green.
    const size_t bpp = texture.bytesPerPixel();
    for (size_t y = 0; y < texture.height(); ++y) {
        uint8_t* row = texture.rowData(y);
        for (size_t x = 0; x < texture.width(); ++x) std::copy(pixel, pixel + bpp, row + x * bpp);
    }
}

void MTLRasterize(const MTLDrawCall& draw) {
    // Nothing is drawn without a state or target, with fewer than three vertices, for targets
    // other than BGRA8 and RGBA8, or for pipelines without a vertex body.
    if (!draw.state || !draw.target || draw.vertexCount < 3) return;
    const auto& desc = draw.state->descriptor();
    const MTLPixelFormat format = draw.target->pixelFormat();
    if (format != MTLPixelFormatBGRA8Unorm && format != MTLPixelFormatRGBA8Unorm) return;
    const auto vertexBody = desc.vertexFunction ? desc.vertexFunction->vertexBody() : nullptr;
    if (!vertexBody) return;

    MTLVertexStage stage;
    for (size_t i = 0; i < kMTLMaxBufferArguments; ++i) {
        stage.buffers[i] = draw.vertexBuffers[i].get();
        stage.offsets[i] = draw.vertexOffsets[i];
    }
    const MTLViewport& vp = draw.viewport;
    std::vector<ScreenVertex> vertices;
    vertices.reserve(draw.vertexCount);
    for (size_t i = 0; i < draw.vertexCount; ++i) {
        const MTLVertexOut out = vertexBody(stage, static_cast<uint32_t>(draw.vertexStart + i));
        // Positions are divided by w, and a w of 0 is treated as 1.
        const double w = out.position[3] != 0.0f ? out.position[3] : 1.0;
        const double nx = out.position[0] / w;
        const double ny = out.position[1] / w;
        // Normalised device coordinates to pixels: y up in NDC, row 0 at the top.
        vertices.push_back(ScreenVertex{vp.originX + (nx + 1.0) * 0.5 * vp.width,
                                        vp.originY + (1.0 - ny) * 0.5 * vp.height, out.texCoord[0], out.texCoord[1]});
    }
    std::vector<Triangle> triangles;
    // A triangle list steps by 3, so leftover vertices are ignored; a strip steps by 1, so every
    // three consecutive vertices make a triangle. Other primitive types return before any triangle
    // is built.
    const size_t step = draw.primitive == MTLPrimitiveTypeTriangle ? 3 : 1;
    if (draw.primitive != MTLPrimitiveTypeTriangle && draw.primitive != MTLPrimitiveTypeTriangleStrip) return;
    for (size_t i = 0; i + 2 < vertices.size(); i += step) {
        Triangle t;
        if (makeTriangle(vertices[i], vertices[i + 1], vertices[i + 2], &t)) triangles.push_back(t);
    }
    // If every triangle was degenerate, nothing is drawn.
    if (triangles.empty()) return;

    Target target{draw.target.get(), 0, 0, 0, 0};
    const long W = static_cast<long>(draw.target->width());
    const long H = static_cast<long>(draw.target->height());
    // The viewport's pixel range uses the same centre rule as spans and is clamped to the texture:
    // originX 10.2 with width 20 gives columns 10 to 29.
    target.x0 = std::clamp(static_cast<long>(std::ceil(vp.originX - 0.5)), 0L, W);
    target.x1 = std::clamp(static_cast<long>(std::ceil(vp.originX + vp.width - 0.5)), 0L, W);
    target.y0 = std::clamp(static_cast<long>(std::ceil(vp.originY - 0.5)), 0L, H);
    target.y1 = std::clamp(static_cast<long>(std::ceil(vp.originY + vp.height - 0.5)), 0L, H);
    double ymin = triangles[0].ymin, ymax = triangles[0].ymax;
    for (const auto& t : triangles) {
        ymin = std::min(ymin, t.ymin);
        ymax = std::max(ymax, t.ymax);
    }
    // The rows drawn are the triangles' combined y extent cut to the viewport rows.
    const long rowBegin = std::max(target.y0, static_cast<long>(std::ceil(ymin - 0.5)));
    const long rowEnd = std::min(target.y1, static_cast<long>(std::ceil(ymax - 0.5)));
    if (rowBegin >= rowEnd || target.x0 >= target.x1) return;

    DrawRunner runner(draw, std::move(triangles), target);
    if (!runner.hasFragment()) return;
    const long rows = rowEnd - rowBegin;
    const long area = rows * (target.x1 - target.x0);
    // The band count is the hardware thread count, at least 1 because that count may be 0, and at
    // most 8.
    const long bands = std::min<long>(std::max(1u, std::thread::hardware_concurrency()), 8);
    // Draws covering fewer than 65536 pixels of rows × viewport width, single-thread machines, and
    // draws with fewer than two rows per band all run inline.
    if (area < 64 * 1024 || bands < 2 || rows < 2 * bands) {
        runner.runRows(rowBegin, rowEnd);
        return;
    }
    // Rows of different bands touch different pixels: the bands run side by side.
    auto group = dispatch_group_create();
    // With 100 rows and 8 bands, perBand is 13: bands 1 to 7 start at rows 13, 26, … 91, and the
    // last one ends at 100. With 20 rows, perBand is 3 and band 7 would start at 21, so the loop
    // stops there.
    const long perBand = (rows + bands - 1) / bands;
    for (long b = 1; b < bands; ++b) {
        const long begin = rowBegin + b * perBand;
        const long end = std::min(rowEnd, begin + perBand);
        if (begin >= end) break;
        // The runner is captured by reference, which holds because dispatch_group_wait below
        // blocks until every band has finished.
        dispatch_group_async(group, dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_HIGH),
                             [&runner, begin, end] { runner.runRows(begin, end); });
    }
    // Band 0 runs on the calling thread while the others are queued.
    runner.runRows(rowBegin, std::min(rowEnd, rowBegin + perBand));
    dispatch_group_wait(group, DISPATCH_TIME_FOREVER);
}

// True when the span starts on a texel centre, stays on one row, and steps exactly one texel per
// pixel to the left or right. For example, W=8, u=0.0625 and du=0.125 give x=0 and step=1.
bool MTLSpanReadsTexelRow(const MTLTexture& texture, const MTLFragmentSpan& span, long* x, long* y, long* step) {
    const float fw = static_cast<float>(texture.width());
    const float fh = static_cast<float>(texture.height());
    const float fx = span.u * fw - 0.5f;
    const float fy = span.v * fh - 0.5f;
    const float sx = span.du * fw;
    if (!nearWhole(fx, 1e-3f) || !nearWhole(fy, 1e-3f) || std::fabs(span.dv * fh) > 1e-5f ||
        std::fabs(std::fabs(sx) - 1.0f) > 1e-5f) {
        return false;
    }
    *x = std::lround(fx);
    *y = std::lround(fy);
    *step = sx > 0 ? 1 : -1;
    // Both the first and the last texel are checked, so a caller can read count texels without
    // clamping; with count 8 in the example, the last texel is 7.
    const long last = *x + *step * (span.count - 1);
    const long W = static_cast<long>(texture.width());
    return *y >= 0 && *y < static_cast<long>(texture.height()) && *x >= 0 && *x < W && last >= 0 && last < W;
}
