#include "Video/TRVVideoBasic/Base/Metal/TRVShaderResources.h"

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
void i420Fragment(const MTLFragmentStage& stage, const MTLFragmentSpan& span) {
    float y[kSpanScratch], u[kSpanScratch], v[kSpanScratch];
    MTLSampleSpan(stage.textures[0], true, span, y);
    MTLSampleSpan(stage.textures[1], true, span, u);
    MTLSampleSpan(stage.textures[2], true, span, v);
    for (int i = 0; i < span.count; ++i) yuvToRGB(y[4 * i], u[4 * i], v[4 * i], span.rgba + 4 * i);
}

// Bi-planar: luma R8, chroma RG8 (Cb, Cr), for video and full range alike.
void nv12Fragment(const MTLFragmentStage& stage, const MTLFragmentSpan& span) {
    float y[kSpanScratch], uv[kSpanScratch];
    MTLSampleSpan(stage.textures[0], true, span, y);
    MTLSampleSpan(stage.textures[1], true, span, uv);
    for (int i = 0; i < span.count; ++i) yuvToRGB(y[4 * i], uv[4 * i], uv[4 * i + 1], span.rgba + 4 * i);
}

// The colour of fragment texture 0 through a clamp-to-edge, linear sampler of its own.
void passFragment(const MTLFragmentStage& stage, const MTLFragmentSpan& span) {
    MTLSampleSpan(stage.textures[0], true, span, span.rgba);
}

// The watermark quad's v runs from the bottom edge up while the mark's texture holds its top
// row first: v is turned round so that the mark shows upright.
MTLVertexOut waterVertex(const MTLVertexStage& stage, uint32_t vertexId) {
    MTLVertexOut out = MTLPassthroughVertex(stage, vertexId);
    out.texCoord[1] = 1.0f - out.texCoord[1];
    return out;
}

// The mark's colour with its alpha (premultiplied), through fragment sampler 0.
void waterFragment(const MTLFragmentStage& stage, const MTLFragmentSpan& span) {
    const bool linear = !stage.samplers[0] || stage.samplers[0]->isLinear();
    MTLSampleSpan(stage.textures[0], linear, span, span.rgba);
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
