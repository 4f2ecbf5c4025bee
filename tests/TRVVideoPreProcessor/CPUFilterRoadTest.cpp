// The filter stage's CPU execution against the image graph's GL programs: the same stills through
// both roads of one processor, for every filter type and for the beauty and adjustment settings
// at their neutral, default and extreme values.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "ImageGraph/IGContext.h"
#include "ImageGraph/IGFilter.h"
#include "Platform/OpenGLES/EAGLContext.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVCPUFilter/TRVCPUFilterKernels.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVCPUFilter/TRVCPUFilterSpans.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVGIVideoProcessor.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUImageBeautifyFilter.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUVideoCamera.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUVideoUtil.h"
#include "tests/ImageGraph/IGTestSupport.h"
#include "tests/TRVVideoPreProcessor/FilterRoadStills.h"
#include "tests/support/video/VideoTestPictures.h"

using namespace roadtest;

namespace {

struct Difference {
    double mean[3] = {0, 0, 0};
    int max[3] = {0, 0, 0};
};

Difference compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    Difference d;
    const size_t pixels = a.size() / 4;
    for (size_t p = 0; p < pixels; ++p) {
        for (int c = 0; c < 3; ++c) {
            const int diff = std::abs(a[p * 4 + static_cast<size_t>(c)] - b[p * 4 + static_cast<size_t>(c)]);
            d.mean[c] += diff;
            d.max[c] = std::max(d.max[c], diff);
        }
    }
    for (double& m : d.mean) m /= static_cast<double>(pixels);
    return d;
}

struct Setting {
    std::string name;
    long filterType;
    std::function<void(TRVGIVideoProcessor&)> apply;
    // The kernels compute the conversion and the edge map as the rasteriser does (texel reads,
    // half-float steps, where the edge map's reads land), so that a setting that multiplies
    // differences (the sharpening's centre weight) or turns them into decisions (the skin test)
    // has none to work on; what remains is a level or two from the other passes' steps, up to 5
    // where the combined settings add them up.
    double meanLimit = 1.5;
    int maxLimit = 5;
};

}  // namespace

TEST(TRVCPUFilterRoad, MatchesTheGLProgramsForEveryTypeAndSetting) {
    auto none = [](TRVGIVideoProcessor&) {};
    const std::vector<Setting> settings = {
        {"type 0", 0, none},
        {"type 1", 1, none},
        {"type 2 (default)", 2, none},
        {"type 3", 3, none},
        {"type 4", 4, none},
        {"smoothing 0.5", 2, [](auto& p) { p.setSmoothFilterIntensity(0.5f); }},
        {"smoothing 1", 2, [](auto& p) { p.setSmoothFilterIntensity(1.0f); }},
        {"whitening 0.5", 2, [](auto& p) { p.setWhiteningFilterIntensity(0.5f); }},
        {"whitening 1", 2, [](auto& p) { p.setWhiteningFilterIntensity(1.0f); }},
        {"brightness 0.2", 2, [](auto& p) { p.adjustBrightness(0.2); }},
        {"brightness -1", 2, [](auto& p) { p.adjustBrightness(-1.0); }},
        {"exposure 0.5", 2, [](auto& p) { p.adjustExposure(0.5); }},
        {"exposure -4", 2, [](auto& p) { p.adjustExposure(-4.0); }},
        {"contrast 1.5", 2, [](auto& p) { p.adjustContrast(1.5); }},
        {"contrast 4", 2, [](auto& p) { p.adjustContrast(4.0); }},
        {"saturation 0.5", 2, [](auto& p) { p.adjustSaturation(0.5); }},
        {"saturation 2", 2, [](auto& p) { p.adjustSaturation(2.0); }},
        {"hue 90", 2, [](auto& p) { p.adjustHue(90.0); }},
        {"hue 270", 0, [](auto& p) { p.adjustHue(270.0); }},
        {"sharpness 0.25", 2, [](auto& p) { p.adjustSharpness(0.25); }},
        {"sharpness 1", 2, [](auto& p) { p.adjustSharpness(1.0); }},
        {"sharpness 4", 1, [](auto& p) { p.adjustSharpness(4.0); }},  // centre weight 17
        {"everything at once", 3,
         [](auto& p) {
             p.setSmoothFilterIntensity(0.5f);
             p.setWhiteningFilterIntensity(0.3f);
             p.adjustContrast(1.2);
             p.adjustSaturation(1.3);
         }},
    };
    const std::vector<std::pair<const char*, trvtest::YUVPicture>> stills = {
        {"face", face}, {"colour bars", bars}, {"noisy patch", noisy}};
    auto receiver = std::make_shared<Receiver>();
    for (const auto& setting : settings) {
        auto param = TRVVideoPreProcessorParaCtx::defaultVideoPreProcessorParaCtx();
        param->filterType = setting.filterType;
        auto processor = TRVGIVideoProcessor::create(param, {});
        processor->setRenderDelegate(receiver);
        setting.apply(*processor);
        for (const auto& [stillName, picture] : stills) {
            processor->setFilterRoad(TRVFilterRoad::GL);
            const auto gl = filtered(processor, *receiver, picture);
            processor->setFilterRoad(TRVFilterRoad::CPU);
            ASSERT_EQ(processor->filterRoad(), TRVFilterRoad::CPU);
            const auto cpu = filtered(processor, *receiver, picture);
            ASSERT_EQ(gl.size(), cpu.size());
            const Difference d = compare(gl, cpu);
            for (int c = 0; c < 3; ++c) {
                EXPECT_LE(d.mean[c], setting.meanLimit) << setting.name << ", " << stillName << ", channel " << "RGB"[c];
                EXPECT_LE(d.max[c], setting.maxLimit) << setting.name << ", " << stillName << ", channel " << "RGB"[c];
            }
        }
    }
}

// What a program sees of each byte it reads from a texture, its distance from v / 255 magnified
// four times: the kernels' texel reads must see the same (a full-precision read rounds a few
// levels differently once a pass multiplies, as sharpening does). The coordinate term, never
// taken, keeps the rasteriser from running this one-read program in its 8-bit fast path, which
// the stock programs do not take either.
TEST(TRVCPUFilterRoad, KernelsReadBytesAsTheProgramsReadTexels) {
    class ReadError : public IGFilter {
    public:
        ReadError() : IGFilter(R"(
precision highp float;
varying highp vec2 textureCoordinate;
uniform sampler2D inputImageTexture;
void main() {
    highp float v = texture2D(inputImageTexture, textureCoordinate).r;
    if (textureCoordinate.y > 2.0) v = textureCoordinate.x;
    v *= 255.0;
    gl_FragColor = vec4((v - floor(v + 0.5)) * 4.0 + 0.5, 0.0, 0.0, 1.0);
}
)") { setTexelCentreInputs(0b1); }
    };
    igtest::Picture ramp;
    ramp.width = 256;
    ramp.height = 1;
    for (int v = 0; v < 256; ++v) ramp.rgba.insert(ramp.rgba.end(), {static_cast<uint8_t>(v), 0, 0, 255});
    auto filter = std::make_shared<ReadError>();
    auto source = std::make_shared<igtest::FrameSource>();
    auto capture = std::make_shared<igtest::Capture>();
    source->addTarget(filter);
    filter->addTarget(capture);
    source->send(ramp, CMTimeMake(1, 30));
    ASSERT_EQ(capture->frames(), 1);
    const igtest::Picture read = capture->last();
    filter->removeAllTargets();
    source->removeAllTargets();
    for (int v = 0; v < 256; ++v) {
        const float seen = trvcpu::texelValue(static_cast<uint8_t>(v)) * 255.0f;
        const float expected = std::clamp((seen - std::floor(seen + 0.5f)) * 4.0f + 0.5f, 0.0f, 1.0f) * 255.0f;
        EXPECT_NEAR(read.at(v, 0)[0], expected, 1.0) << "byte " << v;
    }
}

// The passes whose differences a later pass multiplies or turns into decisions give the programs'
// bytes exactly: the conversion (its medium-precision steps), and the smoothing's edge map (half
// floats down to their subnormal steps; the suppression's reads where the texture unit lands
// them, off the texel centres, and further off across a 1080-wide frame).
TEST(TRVCPUFilterRoad, ConversionAndEdgeMapGiveTheProgramsBytes) {
    struct Case {
        const char* name;
        trvtest::YUVPicture picture;
        int width, height;
        OSType format = kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
    };
    const std::vector<Case> cases = {{"face", face, kWidth, kHeight},
                                     {"colour bars", bars, kWidth, kHeight},
                                     {"noisy patch", noisy, kWidth, kHeight},
                                     {"noisy patch, 1080 wide", noisy, 1080, 64},
                                     {"noisy patch, video range", noisy, kWidth, kHeight,
                                      kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange}};
    for (const auto& c : cases) {
        auto param = TRVVideoPreProcessorParaCtx::defaultVideoPreProcessorParaCtx();
        param->filterType = 0;
        auto processor = TRVGIVideoProcessor::create(param, {});
        auto receiver = std::make_shared<Receiver>();
        processor->setRenderDelegate(receiver);
        processor->setSmoothFilterIntensity(1.0f);
        processor->setFilterRoad(TRVFilterRoad::GL);
        auto converted = std::make_shared<igtest::Capture>(), edges = std::make_shared<igtest::Capture>();
        processor->videoCamera()->addTarget(converted);
        processor->beautifyFilter()->cannyEdgeFilter()->addTarget(edges);
        filtered(processor, *receiver, c.picture, c.width, c.height, c.format);
        const igtest::Picture gl = converted->last();
        ASSERT_EQ(gl.width, c.width);

        const auto buffer = trvtest::makeYUVBuffer(c.format, c.width, c.height, c.picture);
        ASSERT_EQ(CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
        TRVCPUNV12 in;
        in.width = c.width;
        in.height = c.height;
        in.videoRange = c.format == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
        in.luma = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
        in.lumaStride = CVPixelBufferGetBytesPerRowOfPlane(buffer, 0);
        in.chroma = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
        in.chromaStride = CVPixelBufferGetBytesPerRowOfPlane(buffer, 1);
        TRVCPUPicture cpu;
        cpu.resize(c.width, c.height);
        TRVCPUConvertNV12Rows(in, processor->videoCamera()->preferredConversion(), cpu, 0, c.height);
        CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
        int convertedOff = 0;
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                const uint8_t* b = cpu.row(y) + 4 * x;
                convertedOff += b[2] != gl.at(x, y)[0] || b[1] != gl.at(x, y)[1] || b[0] != gl.at(x, y)[2];
            }
        }
        EXPECT_EQ(convertedOff, 0) << c.name << ": converted pixels off";

        // The edge map of the program's own converted picture.
        TRVCPUPicture glConverted;
        glConverted.resize(c.width, c.height);
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                const uint8_t* p = gl.at(x, y);
                uint8_t* q = glConverted.row(y) + 4 * x;
                q[0] = p[2], q[1] = p[1], q[2] = p[0], q[3] = p[3];
            }
        }
        TRVCPUPicture smoothed;
        TRVCPUSmoothingScratch scratch;
        TRVCPUSkinSmoothing(1.0f, processor->beautifyFilter()->bilateralFilter()->distanceNormalizationFactor(), glConverted,
                            smoothed, scratch);
        const igtest::Picture glEdges = edges->last();
        ASSERT_EQ(glEdges.width, c.width);
        int edgesOff = 0, edgeCount = 0;
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                const uint8_t e = scratch.edges()[static_cast<size_t>(y) * static_cast<size_t>(c.width) + static_cast<size_t>(x)];
                edgesOff += e != glEdges.at(x, y)[0];
                edgeCount += e != 0;
            }
        }
        EXPECT_EQ(edgesOff, 0) << c.name << ": edge pixels off (of " << edgeCount << " edges)";
    }
}

TEST(TRVCPUFilterRoad, AFrameLargeEnoughForBandsMatchesTheGLPrograms) {
    // 1080 x 208: the frame is worked in bands on several threads, the smoothing band by band
    // behind the read, and the result written into a buffer with row padding. A band smoothed
    // before the rows it reads were made would show as rows of garbage.
    constexpr int kBandedWidth = 1080, kBandedHeight = 208;
    auto param = TRVVideoPreProcessorParaCtx::defaultVideoPreProcessorParaCtx();
    param->filterType = 2;
    auto processor = TRVGIVideoProcessor::create(param, {});
    auto receiver = std::make_shared<Receiver>();
    processor->setRenderDelegate(receiver);
    processor->setFilterRoad(TRVFilterRoad::GL);
    const auto gl = filtered(processor, *receiver, noisy, kBandedWidth, kBandedHeight);
    processor->setFilterRoad(TRVFilterRoad::CPU);
    ASSERT_EQ(processor->filterRoad(), TRVFilterRoad::CPU);
    const auto cpu = filtered(processor, *receiver, noisy, kBandedWidth, kBandedHeight);
    ASSERT_EQ(gl.size(), cpu.size());
    const Difference d = compare(gl, cpu);
    for (int c = 0; c < 3; ++c) {
        EXPECT_LE(d.mean[c], 1.5) << "channel " << "RGB"[c];
        EXPECT_LE(d.max[c], 8) << "channel " << "RGB"[c];
    }
    // Over working pictures that hold another frame, the same frame gives the same bytes.
    filtered(processor, *receiver, face, kBandedWidth, kBandedHeight);
    EXPECT_TRUE(filtered(processor, *receiver, noisy, kBandedWidth, kBandedHeight) == cpu);
}

TEST(TRVCPUFilterRoad, ChoosesTheCPUOnlyForSoftwareRasterisersUnlessForced) {
    const std::vector<std::pair<const char*, bool>> renderers = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
        {"softpipe", true},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
        {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
        {"", false}};
    for (const auto& [renderer, software] : renderers) EXPECT_EQ(TRVIsSoftwareRenderer(renderer), software) << renderer;

    setenv("TRV_FILTER_ROAD", "gl", 1);
    EXPECT_EQ(TRVChosenFilterRoad(), TRVFilterRoad::GL);
    setenv("TRV_FILTER_ROAD", "cpu", 1);
    EXPECT_EQ(TRVChosenFilterRoad(), TRVFilterRoad::CPU);
    unsetenv("TRV_FILTER_ROAD");
    // Where EGL lists only Mesa's software device the answer needs no context (the rasteriser
    // is what a context would report).
    if (EAGLContext::onlySoftwareDevices()) {
        EXPECT_EQ(TRVChosenFilterRoad(), TRVFilterRoad::CPU);
    }
}

// The CPU road loads no GL driver: the context, programs and pictures of the graph wait for the
// first frame drawn on the graph.
TEST(TRVCPUFilterRoad, MakesNoGLContextUntilAFrameTakesTheGraph) {
    if (IGContext::sharedContextExists()) GTEST_SKIP() << "an earlier test in this process made the context";
    setenv("TRV_FILTER_ROAD", "cpu", 1);
    auto processor = TRVGIVideoProcessor::create(TRVVideoPreProcessorParaCtx::defaultVideoPreProcessorParaCtx(), {});
    unsetenv("TRV_FILTER_ROAD");
    ASSERT_EQ(processor->filterRoad(), TRVFilterRoad::CPU);
    auto receiver = std::make_shared<Receiver>();
    processor->setRenderDelegate(receiver);
    const auto cpu = filtered(processor, *receiver, face);
    EXPECT_FALSE(IGContext::sharedContextExists());
    // Its teardown has nothing to release on the GPU either.
    processor.reset();
    EXPECT_FALSE(IGContext::sharedContextExists());

    processor = TRVGIVideoProcessor::create(TRVVideoPreProcessorParaCtx::defaultVideoPreProcessorParaCtx(), {});
    processor->setRenderDelegate(receiver);
    processor->setFilterRoad(TRVFilterRoad::GL);
    const auto gl = filtered(processor, *receiver, face);
    EXPECT_TRUE(IGContext::sharedContextExists());
    ASSERT_EQ(gl.size(), cpu.size());
    const Difference d = compare(gl, cpu);
    for (int c = 0; c < 3; ++c) EXPECT_LE(d.mean[c], 1.5) << "channel " << "RGB"[c];
}

// A custom filter has no CPU kernel: while it is set, frames take the graph and it is applied.
TEST(TRVCPUFilterRoad, ACustomFilterKeepsFramesOnTheGraph) {
    auto param = TRVVideoPreProcessorParaCtx::defaultVideoPreProcessorParaCtx();
    param->filterType = 0;
    auto processor = TRVGIVideoProcessor::create(param, {});
    auto receiver = std::make_shared<Receiver>();
    processor->setRenderDelegate(receiver);
    processor->setFilterRoad(TRVFilterRoad::CPU);
    const auto plain = filtered(processor, *receiver, bars);
    auto invert = std::make_shared<IGColorMatrixFilter>();
    invert->setColorMatrix({{{-1, 0, 0, 1}, {0, -1, 0, 1}, {0, 0, -1, 1}, {0, 0, 0, 1}}});
    processor->setCustomFilter(invert);
    processor->setFilterType(1);
    processor->setFilterType(0);  // the custom filter takes its place at the next type build
    const auto inverted = filtered(processor, *receiver, bars);
    ASSERT_EQ(plain.size(), inverted.size());
    EXPECT_NEAR(inverted[0] + plain[0], 255, 3) << "the custom filter ran";
}
