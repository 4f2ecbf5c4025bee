// The generic Metal operation kit: uniforms found by reflection and set by name within the
// declared layout, and a two-input step that renders only a complete frame.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Platform/Metal/MTLShaderSupport.h"
#include "Video/TRVVideoBasic/Base/Metal/TRVMetalDevice.h"
#include "Video/TRVVideoMProcessor/Base/Operation/TRVImageConsumer.h"
#include "Video/TRVVideoMProcessor/Metal/Kit/TRVBasicOperation.h"
#include "Video/TRVVideoMProcessor/Metal/Kit/TRVMetalRendering.h"

namespace {

// Kit vertex: position from buffer 0, texture coordinate from buffer 1, two floats each.
MTLVertexOut kitVertex(const MTLVertexStage& stage, uint32_t vertexId) {
    // Reads two floats per vertex from buffers 0 and 1. A null read leaves that output at its
    // default value.
    MTLVertexOut out;
    const float* p = stage.floats(0, vertexId * 2, 2);
    const float* t = stage.floats(1, vertexId * 2, 2);
    if (p) {
        out.position[0] = p[0];
        out.position[1] = p[1];
    }
    if (t) {
        out.texCoord[0] = t[0];
        out.texCoord[1] = t[1];
    }
    return out;
}

// Mixes input 0 and input 1 by the uniform "mixturePercent" (a float at byte 8 of the block).
bool mixFragment(const MTLFragmentStage& stage, const MTLFragmentSpan& span) {
    // The uniform block is buffer 1. mixturePercent is copied only if the block reaches bytes 8 to
    // 11; otherwise the mix stays 0 and input 0 passes through unchanged.
    size_t length = 0;
    const uint8_t* block = stage.bufferBytes(1, &length);
    float mix = 0;
    if (block && length >= 12) std::memcpy(&mix, block + 8, sizeof mix);
    std::vector<float> a(static_cast<size_t>(span.count) * 4), b(a.size());
    MTLSampleSpan(stage.textures[0], false, span, a.data());
    MTLSampleSpan(stage.textures[1], false, span, b.data());
    // Per channel a * (1 - mix) + b * mix. With mix 0.25, red 0 from input 0 and 255 from input 1
    // give 63.75.
    for (size_t i = 0; i < a.size(); ++i) span.rgba[i] = a[i] * (1 - mix) + b[i] * mix;
    return false;
}

// Builds reflection data for a struct buffer argument named uniforms at index 1, which is where
// mixFragment reads its block.
MTLArgument uniforms(std::vector<MTLStructMemberInfo> members) {
    MTLArgument argument;
    argument.name = "uniforms";
    argument.type = MTLArgumentTypeBuffer;
    argument.index = 1;
    argument.bufferDataType = MTLDataTypeStruct;
    argument.bufferStructMembers = std::move(members);
    return argument;
}

// Each call makes a new device over a library holding the two functions. The fragment function
// declares four uniforms at offsets 0, 8, 16 and 32.
std::shared_ptr<TRVMetalRenderingDevice> kitDevice() {
    return std::make_shared<TRVMetalRenderingDevice>(std::make_shared<MTLLibrary>(
        "kit",
        std::vector<std::shared_ptr<MTLFunction>>{
            MTLFunction::vertexFunction("kitVertex", kitVertex),
            // Declared out of offset order: reflection numbers them by offset.
            MTLFunction::fragmentFunction(
                "mixFragment", mixFragment,
                {uniforms({{"tint", 16, MTLDataTypeFloat4}, {"aspectRatio", 0, MTLDataTypeFloat},
                           {"mixturePercent", 8, MTLDataTypeFloat}, {"transform", 32, MTLDataTypeFloat3x3}})})}));
}

// Pipeline creation numbers the members by ascending offset: 0 gives 0, 8 gives 1, 16 gives 2, 32
// gives 3. Each offset is kept. An unknown fragment name gives no pipeline and an empty member
// table.
TEST(MetalKit, ReflectionNumbersUniformsInOrderOfTheirOffsets) {
    auto state = TRVMetalRendering::generateRenderPipelineState(*kitDevice(), "kitVertex", "mixFragment", "Mix");
    ASSERT_TRUE(state.pipelineState);
    const auto& m = state.structMembers.members;
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m.at("aspectRatio").index, 0);
    EXPECT_EQ(m.at("mixturePercent").index, 1);
    EXPECT_EQ(m.at("tint").index, 2);
    EXPECT_EQ(m.at("transform").index, 3);
    EXPECT_EQ(m.at("transform").offset, 32u);

    auto missing = TRVMetalRendering::generateRenderPipelineState(*kitDevice(), "kitVertex", "nothing", "Mix");
    EXPECT_FALSE(missing.pipelineState);
    EXPECT_TRUE(missing.structMembers.members.empty());
}

// starts holds each uniform's first float in the block; offsets holds the float index just past
// each uniform including padding; blockFloats is the block length in floats.
struct LayoutCase {
    const char* name;
    std::vector<MTLStructMemberInfo> members;
    std::vector<int64_t> starts;   // of the uniforms by number
    std::vector<int64_t> offsets;  // uniformValueOffsets
    size_t blockFloats;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class UniformLayout : public testing::TestWithParam<LayoutCase> {};

// Builds the lookup table with indices in declaration order, then checks the layout the settings
// object derives from it.
TEST_P(UniformLayout, TheBlockFollowsTheDeclaredLayout) {
    const auto& c = GetParam();
    TRVStructMembers table;
    for (size_t i = 0; i < c.members.size(); ++i) {
        table.members[c.members[i].name] = TRVStructMember{static_cast<int64_t>(i), c.members[i].offset, c.members[i].dataType};
    }
    auto settings = TRVShaderUniformSettings::initWithUniformLookupTable(table);
    for (size_t i = 0; i < c.starts.size(); ++i) EXPECT_EQ(settings->internalIndex(static_cast<int64_t>(i)), c.starts[i]) << i;
    EXPECT_EQ(settings->uniformValueOffsets(), c.offsets);
    EXPECT_EQ(settings->uniformValues().size(), c.blockFloats);
}

// Trace of the first row: float at 0; float2 at float 2 because of 8-byte alignment; float4 at
// float 4; float at 8. That gives ends 2, 4, 8, 9 and a 9-float block. A float3 row reserves four
// floats, and float2x2 reserves none.
INSTANTIATE_TEST_SUITE_P(
    Table, UniformLayout,
    testing::Values(
        LayoutCase{"float_float2_float4_float",
                   {{"a", 0, MTLDataTypeFloat}, {"b", 8, MTLDataTypeFloat2}, {"c", 16, MTLDataTypeFloat4}, {"d", 32, MTLDataTypeFloat}},
                   {0, 2, 4, 8}, {2, 4, 8, 9}, 9},
        // Metal aligns a float2 to 8 bytes: it follows three floats after one float of padding.
        LayoutCase{"three_floats_then_float2",
                   {{"a", 0, MTLDataTypeFloat}, {"b", 4, MTLDataTypeFloat}, {"c", 8, MTLDataTypeFloat}, {"d", 16, MTLDataTypeFloat2}},
                   {0, 1, 2, 4}, {1, 2, 4, 6}, 6},
        LayoutCase{"float3_takes_four", {{"a", 0, MTLDataTypeFloat3}, {"b", 16, MTLDataTypeFloat}}, {0, 4}, {4, 5}, 5},
        LayoutCase{"float2x2_takes_none", {{"a", 0, MTLDataTypeFloat2x2}}, {0}, {0}, 0}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

// These four uniforms give a 21-float block: aspectRatio at 0, the float3 tint at 4, transform at
// 8 to 19, and last at 20.
TEST(MetalKit, SettersWriteByNameAndNeverPastTheUniform) {
    TRVStructMembers table;
    table.members["aspectRatio"] = {0, 0, MTLDataTypeFloat};
    table.members["tint"] = {1, 16, MTLDataTypeFloat3};
    table.members["transform"] = {2, 32, MTLDataTypeFloat3x3};
    table.members["last"] = {3, 80, MTLDataTypeFloat};
    auto settings = TRVShaderUniformSettings::initWithUniformLookupTable(table);
    EXPECT_TRUE(settings->usesAspectRatio());

    settings->setFloat(0.5f, "aspectRatio");
    const TRVColor color{0.1f, 0.2f, 0.3f, 0.4f};
    settings->setColor(&color, "tint");
    const TRVMatrix3x3 matrix{{1, 2, 3, 4, 5, 6, 7, 8, 9}};
    settings->setMatrix3x3(&matrix, "transform");
    // Sixteen floats into a one-float uniform, and a name the pipeline lacks: bounded, ignored.
    const TRVMatrix4x4 big;
    settings->setMatrix4x4(&big, "aspectRatio");
    settings->setFloat(7.0f, "missing");
    // Synchronises with the settings queue so the earlier setters have taken effect before the
    // values are read.
    dispatch_sync(settings->shaderUniformSettingsQueue(), [] {});

    const auto v = settings->uniformValues();
    ASSERT_EQ(v.size(), 21u);
    EXPECT_EQ(v[0], 1.0f);  // the 4x4 identity's first element, nothing more
    EXPECT_EQ(v[1], 0.0f);
    // With alpha use off, setColor on the float3 tint leaves its fourth float, slot 7, at 0.
    EXPECT_EQ((std::vector<float>(v.begin() + 4, v.begin() + 8)), (std::vector<float>{0.1f, 0.2f, 0.3f, 0.0f}));
    // Each 3x3 column is padded to four floats: 1,2,3,0 then 4,5,6,0 then 7,8,9,0.
    EXPECT_EQ((std::vector<float>(v.begin() + 8, v.begin() + 20)),
              (std::vector<float>{1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0}));
    EXPECT_EQ(v[20], 0.0f);
    // getFloat reads back the stored 1.0, and an unknown name reads as 0.
    EXPECT_EQ(settings->getFloat("aspectRatio"), 1.0f);
    EXPECT_EQ(settings->getFloat("missing"), 0.0f);
    const auto c = settings->getColor("tint");
    EXPECT_EQ(c.alpha, 1.0f);
    EXPECT_EQ(c.red, 0.0f);

    // With alpha use on, the same setColor writes the colour's fourth component, 0.4, into float
    // 7.
    settings->setColorUniformsUseAlpha(true);
    settings->setColor(&color, "tint");
    dispatch_sync(settings->shaderUniformSettingsQueue(), [] {});
    EXPECT_EQ(settings->uniformValues()[7], 0.4f);
}

// Keeps each texture handed on, in arrival order; the input index is ignored.
class Collector : public TRVImageConsumer {
public:
    void newTextureAvailable(const TRVTexture& texture, int64_t) override { received.push_back(texture); }
    std::vector<TRVTexture> received;
};

// Builds an orientation-0 texture filled with one opaque colour, written as BGRA rows of w * 4
// bytes.
TRVTexture solid(uint8_t r, uint8_t g, uint8_t b, size_t w = 8, size_t h = 4) {
    auto t = TRVTexture::initWithOrientation(0, w, h, CMTimeMake(1, 30), nullptr);
    std::vector<uint8_t> bgra(w * h * 4);
    for (size_t i = 0; i < bgra.size(); i += 4) {
        bgra[i] = b;
        bgra[i + 1] = g;
        bgra[i + 2] = r;
        bgra[i + 3] = 255;
    }
    t.texture()->replaceRegion(MTLRegionMake2D(0, 0, w, h), 0, bgra.data(), w * 4);
    return t;
}

// With two inputs, textures at indices 1 and 2 render nothing until index 0 arrives. The output
// takes input 0's 8 x 4 size. At 0.25 the blend gives red 255 x 0.25 from input 1 and blue 200 x
// 0.75 from input 0.
TEST(MetalKit, ATwoInputStepRendersOnlyAFrameWithEveryInputAndMixesByName) {
    auto step = std::make_shared<TRVBasicOperation>("kitVertex", "mixFragment", "Mix", 2, kitDevice());
    auto collector = std::make_shared<Collector>();
    step->addTarget(collector, 0);
    step->uniformSettings()->setFloat(0.25f, "mixturePercent");

    // Inputs 1 and 2: as many as the step wants, but no input 0.
    step->newTextureAvailable(solid(255, 0, 0), 1);
    step->newTextureAvailable(solid(255, 0, 0), 2);
    EXPECT_TRUE(collector->received.empty());
    // Input 0 completes the frame.
    step->newTextureAvailable(solid(0, 0, 200, 8, 4), 0);
    ASSERT_EQ(collector->received.size(), 1u);
    const auto& out = collector->received[0];
    ASSERT_TRUE(out.texture());
    out.commandBuffer()->waitUntilCompleted();
    EXPECT_EQ(out.texture()->width(), 8u);
    std::vector<uint8_t> bgra(8 * 4 * 4);
    out.texture()->getBytes(bgra.data(), 8 * 4, MTLRegionMake2D(0, 0, 8, 4), 0);
    EXPECT_NEAR(bgra[2], 64, 1);   // red: 255 x 0.25
    EXPECT_NEAR(bgra[0], 150, 1);  // blue: 200 x 0.75
    // The first input alone starts a new frame and renders nothing.
    step->newTextureAvailable(solid(0, 0, 200), 0);
    EXPECT_EQ(collector->received.size(), 1u);
}

// Orientation 2 on a 16 x 8 input must give an 8 x 16 output: a quarter turn swaps width and
// height.
TEST(MetalKit, AQuarterTurnedFirstInputExchangesTheOutputSides) {
    auto step = std::make_shared<TRVBasicOperation>("kitVertex", "mixFragment", "Mix", 1, kitDevice());
    auto collector = std::make_shared<Collector>();
    step->addTarget(collector, 0);
    auto input = solid(10, 20, 30, 16, 8);
    input.setOrientation(2);  // needs a quarter turn to be upright
    step->newTextureAvailable(input, 0);
    ASSERT_EQ(collector->received.size(), 1u);
    EXPECT_EQ(collector->received[0].texture()->width(), 8u);
    EXPECT_EQ(collector->received[0].texture()->height(), 16u);
}

}  // namespace
