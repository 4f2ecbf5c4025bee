#include "Video/TRVVideoBasic/Base/Metal/TRVShaderResources.h"

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "Platform/CoreFoundation/Immortal.h"
#include "Platform/Metal/MTLShaderSupport.h"

namespace {

constexpr size_t kSpanScratch = 512 * 4;

// Full-range YUV to RGB, as the GL shaders do: y, u - 0.5, v - 0.5.
inline void yuvToRGB(float y, float u, float v, float* o) {
    u -= 0.5f;
    v -= 0.5f;
    o[0] = y + 1.403f * v;
    o[1] = y - 0.344f * u - 0.714f * v;
    o[2] = y + 1.770f * u;
    o[3] = 1.0f;
}

// The three planes of I420, each an R8 texture, linear and clamped.
bool i420Fragment(const MTLFragmentStage& stage, const MTLFragmentSpan& span) {
    float y[kSpanScratch], u[kSpanScratch], v[kSpanScratch];
    MTLSampleSpan(stage.textures[0], true, span, y);
    MTLSampleSpan(stage.textures[1], true, span, u);
    MTLSampleSpan(stage.textures[2], true, span, v);
    for (int i = 0; i < span.count; ++i) yuvToRGB(y[4 * i], u[4 * i], v[4 * i], span.rgba + 4 * i);
    return false;
}

// Bi-planar: luma R8, chroma RG8 (Cb, Cr), for video and full range alike. A span that reads a
// luma row texel by texel from an even texel, over chroma of half the size, is libyuv's
// full-range conversion of that row (chroma taken per pixel pair).
bool nv12Fragment(const MTLFragmentStage& stage, const MTLFragmentSpan& span) {
    const MTLTexture* luma = stage.textures[0];
    const MTLTexture* chroma = stage.textures[1];
    long x = 0, row = 0, step = 0;
    if (span.bgra && luma && chroma && MTLSpanReadsTexelRow(*luma, span, &x, &row, &step) && step == 1 && x % 2 == 0 &&
        chroma->width() == (luma->width() + 1) / 2 && chroma->height() == (luma->height() + 1) / 2 &&
        luma->pixelFormat() == MTLPixelFormatR8Unorm && chroma->pixelFormat() == MTLPixelFormatRG8Unorm) {
        libyuv::NV12ToARGBMatrix(luma->rowData(static_cast<size_t>(row)) + x, 0,
                                 chroma->rowData(static_cast<size_t>(row / 2)) + x, 0, span.bgra, 0,
                                 &libyuv::kYuvJPEGConstants, span.count, 1);
        return true;
    }
    float y[kSpanScratch], uv[kSpanScratch];
    MTLSampleSpan(stage.textures[0], true, span, y);
    MTLSampleSpan(stage.textures[1], true, span, uv);
    for (int i = 0; i < span.count; ++i) yuvToRGB(y[4 * i], uv[4 * i], uv[4 * i + 1], span.rgba + 4 * i);
    return false;
}

// The colour of fragment texture 0 through a clamp-to-edge, linear sampler of its own. A span
// that reads a texel row of a BGRA8 texture forwards or backwards is a copy of it.
bool passFragment(const MTLFragmentStage& stage, const MTLFragmentSpan& span) {
    const MTLTexture* texture = stage.textures[0];
    long x = 0, row = 0, step = 0;
    if (span.bgra && texture && texture->pixelFormat() == MTLPixelFormatBGRA8Unorm &&
        MTLSpanReadsTexelRow(*texture, span, &x, &row, &step)) {
        const uint8_t* source = texture->rowData(static_cast<size_t>(row));
        if (texture->argbByteOrder()) {
            if (step == 1) {
                // A, R, G, B bytes are libyuv's "BGRA"; its "ARGB" is B, G, R, A in memory.
                libyuv::BGRAToARGB(source + x * 4, 0, span.bgra, 0, span.count, 1);
                return true;
            }
        } else if (step == 1) {
            std::memcpy(span.bgra, source + x * 4, static_cast<size_t>(span.count) * 4);
            return true;
        } else {
            libyuv::ARGBMirror(source + (x - span.count + 1) * 4, 0, span.bgra, 0, span.count, 1);
            return true;
        }
    }
    MTLSampleSpan(texture, true, span, span.rgba);
    return false;
}

// The watermark quad's v runs from the bottom edge up while the mark's texture holds its top
// row first: v is turned round so that the mark shows upright.
MTLVertexOut waterVertex(const MTLVertexStage& stage, uint32_t vertexId) {
    MTLVertexOut out = MTLPassthroughVertex(stage, vertexId);
    out.texCoord[1] = 1.0f - out.texCoord[1];
    return out;
}

// The mark's colour with its alpha (premultiplied), through fragment sampler 0.
bool waterFragment(const MTLFragmentStage& stage, const MTLFragmentSpan& span) {
    const bool linear = !stage.samplers[0] || stage.samplers[0]->isLinear();
    MTLSampleSpan(stage.textures[0], linear, span, span.rgba);
    return false;
}

struct Resources {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<MTLLibrary>> libraries{{"ZemBrixJXShader", TRVShaderResources::zemBrixJXShader()}};
};

Resources& resources() {
    static const Immortal<Resources> instance;
    return *instance;
}

std::vector<std::shared_ptr<MTLFunction>> pair(const std::string& prefix, MTLVertexFunctionBody vertex,
                                               MTLFragmentFunctionBody fragment) {
    return {MTLFunction::vertexFunction(prefix + "vertexPassthrough", vertex),
            MTLFunction::fragmentFunction(prefix + "fragmentColorConversion", fragment)};
}

}  // namespace

std::shared_ptr<MTLLibrary> TRVShaderResources::zemBrixJXShader() {
    std::vector<std::shared_ptr<MTLFunction>> functions;
    for (auto& list : {pair("i420_", MTLPassthroughVertex, i420Fragment), pair("nv12_", MTLPassthroughVertex, nv12Fragment),
                       pair("rgb_", MTLPassthroughVertex, passFragment), pair("normal_", MTLPassthroughVertex, passFragment),
                       pair("water_", waterVertex, waterFragment)}) {
        functions.insert(functions.end(), list.begin(), list.end());
    }
    return std::make_shared<MTLLibrary>("ZemBrixJXShader", std::move(functions));
}

std::shared_ptr<MTLLibrary> TRVShaderResources::libraryNamed(const std::string& name) {
    auto& r = resources();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.libraries.find(name);
    return it == r.libraries.end() ? nullptr : it->second;
}

void TRVShaderResources::setLibrary(const std::string& name, std::shared_ptr<MTLLibrary> library) {
    auto& r = resources();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.libraries[name] = std::move(library);
}

void TRVShaderResources::removeLibrary(const std::string& name) {
    auto& r = resources();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.libraries.erase(name);
}
