// The GL road's output bytes, pinned: its passes may be rearranged (fewer draws, fused programs)
// only where that changes no pixel, since the GL road is the reference the CPU road is held to.
// The sums are of the software rasteriser named below; another renderer rounds differently, so
// there only the determinism of the road is checked.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "ImageGraph/IGContext.h"
#include "ImageGraph/IGStockFilters.h"
#include "Platform/OpenGLES/EAGLContext.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUBeautyFilter.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUVideoRender.h"
#include "tests/ImageGraph/IGTestSupport.h"
#include "tests/TRVVideoPreProcessor/FilterRoadStills.h"

namespace {

uint64_t fnv1a(const std::vector<uint8_t>& bytes) {
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
    return h;
}

std::string glRenderer() {
    std::string name;
    runSynchronouslyOnVideoProcessingQueue([&] {
        IGContext::sharedImageProcessingContext().useAsCurrentContext();
        name = EAGLContext::rendererName();
    });
    return name;
}

struct PinnedSetting {
    const char* name;
    long filterType;
    std::function<void(TRVGIVideoProcessor&)> apply;
};

struct Still {
    const char* name;
    trvtest::YUVPicture picture;
    int width, height;
};

// The renderer the sums were taken on, and the sums (setting, still) of the road before its
// passes were fused.
constexpr const char* kPinnedRenderer = "llvmpipe (LLVM 15.0.6, 256 bits)";
const std::vector<std::pair<std::string, uint64_t>> kPinnedSums = {
    {"type 0 / face", 0x624c9f49d8e13786ull},
    {"type 0 / colour bars", 0xc524208852217383ull},
    {"type 0 / noisy patch", 0x967ae3ab8c7beaceull},
    {"type 0 / noisy 1078x210", 0x7176150e65222dd5ull},
    {"type 1 / face", 0x13115796992d8a38ull},
    {"type 1 / colour bars", 0x031d2f9b093f7083ull},
    {"type 1 / noisy patch", 0xc24a42efad1b11b5ull},
    {"type 1 / noisy 1078x210", 0x74df77407ae236e1ull},
    {"type 2 / face", 0xbd016d524cbccdeaull},
    {"type 2 / colour bars", 0xc463f498e7ab8383ull},
    {"type 2 / noisy patch", 0x68f9b73f4ccbb912ull},
    {"type 2 / noisy 1078x210", 0xc38dc6dd9982ed01ull},
    {"type 3 / face", 0xf3f06eb6c8a967e3ull},
    {"type 3 / colour bars", 0xdeb4c93b989cd083ull},
    {"type 3 / noisy patch", 0x220cce78910225d8ull},
    {"type 3 / noisy 1078x210", 0x678a0e9be6c5822cull},
    {"type 4 / face", 0x153e77bf229484d8ull},
    {"type 4 / colour bars", 0x5aab7956156d1783ull},
    {"type 4 / noisy patch", 0x628a794597b2e785ull},
    {"type 4 / noisy 1078x210", 0x1e87ee7688e368d7ull},
    {"smoothing 0.5 / face", 0xcf0e467c104e5e96ull},
    {"smoothing 0.5 / colour bars", 0xc463f498e7ab8383ull},
    {"smoothing 0.5 / noisy patch", 0xc70e1471442b28deull},
    {"smoothing 0.5 / noisy 1078x210", 0xdf411dc0986dfc68ull},
    {"whitening 0.5 / face", 0xa1a433d5b6b0e322ull},
    {"whitening 0.5 / colour bars", 0x672e3036306fde83ull},
    {"whitening 0.5 / noisy patch", 0xe4fba8f7c220cd3dull},
    {"whitening 0.5 / noisy 1078x210", 0x69438e723633f4daull},
    {"contrast 1.5, saturation 2 / face", 0x30ff9145b0b187fcull},
    {"contrast 1.5, saturation 2 / colour bars", 0x894af844761cfd83ull},
    {"contrast 1.5, saturation 2 / noisy patch", 0x23dfe50b259b2878ull},
    {"contrast 1.5, saturation 2 / noisy 1078x210", 0x38ea69ecc1391796ull},
    {"hue 90 / face", 0xc4b805e17e674c48ull},
    {"hue 90 / colour bars", 0x7923f6d595c9bb83ull},
    {"hue 90 / noisy patch", 0x1f1fd50b72bb0fdfull},
    {"hue 90 / noisy 1078x210", 0x612b63400bd8297cull},
    {"sharpness 1 / face", 0x928cdf080d10df1cull},
    {"sharpness 1 / colour bars", 0x620101c7c5a9a183ull},
    {"sharpness 1 / noisy patch", 0x2450b616df7d6147ull},
    {"sharpness 1 / noisy 1078x210", 0x1dbfa1a74f0f7311ull},
    {"everything at once / face", 0x4316a8be8b8c84a2ull},
    {"everything at once / colour bars", 0x4c4d401d0d677683ull},
    {"everything at once / noisy patch", 0xbac3b1cbdaaadce6ull},
    {"everything at once / noisy 1078x210", 0xde59abc0c3ddde5bull},
};

}  // namespace

TEST(TRVGLFilterRoad, GivesThePinnedBytesForEveryTypeAndSomeSettings) {
    auto none = [](TRVGIVideoProcessor&) {};
    const std::vector<PinnedSetting> settings = {
        {"type 0", 0, none},
        {"type 1", 1, none},
        {"type 2", 2, none},
        {"type 3", 3, none},
        {"type 4", 4, none},
        {"smoothing 0.5", 2, [](auto& p) { p.setSmoothFilterIntensity(0.5f); }},
        {"whitening 0.5", 2, [](auto& p) { p.setWhiteningFilterIntensity(0.5f); }},
        {"contrast 1.5, saturation 2", 2, [](auto& p) { p.adjustContrast(1.5); p.adjustSaturation(2.0); }},
        {"hue 90", 0, [](auto& p) { p.adjustHue(90.0); }},
        {"sharpness 1", 1, [](auto& p) { p.adjustSharpness(1.0); }},
        {"everything at once", 3,
         [](auto& p) {
             p.setSmoothFilterIntensity(0.5f);
             p.setWhiteningFilterIntensity(0.3f);
             p.adjustContrast(1.2);
             p.adjustSaturation(1.3);
         }},
    };
    const std::vector<Still> stills = {{"face", roadtest::face, roadtest::kWidth, roadtest::kHeight},
                                       {"colour bars", roadtest::bars, roadtest::kWidth, roadtest::kHeight},
                                       {"noisy patch", roadtest::noisy, roadtest::kWidth, roadtest::kHeight},
                                       // odd sizes: a chroma plane of half-rows, row padding in the buffer
                                       {"noisy 1078x210", roadtest::noisy, 1078, 210}};
    const bool pinned = glRenderer() == kPinnedRenderer;
    auto receiver = std::make_shared<roadtest::Receiver>();
    std::ostringstream actual;
    for (const auto& setting : settings) {
        auto param = TRVVideoPreProcessorParaCtx::defaultVideoPreProcessorParaCtx();
        param->filterType = setting.filterType;
        auto processor = TRVGIVideoProcessor::create(param, {});
        processor->setRenderDelegate(receiver);
        processor->setFilterRoad(TRVFilterRoad::GL);
        setting.apply(*processor);
        for (const auto& still : stills) {
            const auto bytes = roadtest::filtered(processor, *receiver, still.picture, still.width, still.height);
            ASSERT_EQ(bytes.size(), static_cast<size_t>(still.width) * still.height * 4);
            const std::string key = std::string(setting.name) + " / " + still.name;
            const uint64_t sum = fnv1a(bytes);
            actual << "    {\"" << key << "\", 0x" << std::hex << std::setw(16) << std::setfill('0') << sum
                   << std::dec << "ull},\n";
            // The same frame again, over framebuffers that held another: the same bytes.
            if (&still == &stills.front()) {
                roadtest::filtered(processor, *receiver, roadtest::noisy, still.width, still.height);
                EXPECT_EQ(fnv1a(roadtest::filtered(processor, *receiver, still.picture, still.width, still.height)), sum)
                    << key;
            }
            if (!pinned) continue;
            const auto found = std::find_if(kPinnedSums.begin(), kPinnedSums.end(),
                                            [&](const auto& entry) { return entry.first == key; });
            if (found == kPinnedSums.end()) {
                ADD_FAILURE() << "no sum pinned for " << key;
            } else {
                EXPECT_EQ(found->second, sum) << key;
            }
        }
    }
    if (!pinned) GTEST_SKIP() << "renderer \"" << glRenderer() << "\": only determinism checked";
    if (HasFailure()) ADD_FAILURE() << "sums of this run:\n" << actual.str();
}

// The first pass converts a bi-planar frame itself only while the camera feeds it alone; a second
// reader of the camera's picture brings back the conversion pass, the reference here. Both ranges
// and both matrices, with and without smoothing (which keeps the conversion pass). The reference
// needs no pinned sums, so this holds on any renderer.
TEST(TRVGLFilterRoad, ConvertingInsideTheFirstPassChangesNoByte) {
    struct Frame {
        const char* name;
        OSType format;
        const char* matrix;
    };
    const Frame frames[] = {{"full range, BT.601", kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr},
                            {"video range, BT.601", kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr},
                            {"full range, BT.709", kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
                             kCVImageBufferYCbCrMatrix_ITU_R_709_2},
                            {"video range, BT.709", kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
                             kCVImageBufferYCbCrMatrix_ITU_R_709_2}};
    const std::pair<const char*, trvtest::YUVPicture> stills[] = {
        {"face", roadtest::face}, {"colour bars", roadtest::bars}, {"noisy patch", roadtest::noisy}};
    auto receiver = std::make_shared<roadtest::Receiver>();
    auto processor = TRVGIVideoProcessor::create(TRVVideoPreProcessorParaCtx::defaultVideoPreProcessorParaCtx(), {});
    processor->setRenderDelegate(receiver);
    processor->setFilterRoad(TRVFilterRoad::GL);
    const auto camera = processor->videoCamera();
    // Smoothing switched on and off again between frames of one stage.
    for (const float smoothing : {0.0f, 0.5f, 0.0f}) {
        processor->setSmoothFilterIntensity(smoothing);
        for (const auto& frame : frames) {
            for (const auto& [stillName, picture] : stills) {
                const auto buffer = trvtest::makeYUVBuffer(frame.format, 90, 66, picture);  // odd half-rows
                if (frame.matrix)
                    CVBufferSetAttachment(buffer, kCVImageBufferYCbCrMatrixKey, std::string(frame.matrix),
                                          kCVAttachmentMode_ShouldPropagate);
                const auto fused = roadtest::filtered(processor, *receiver, buffer);
                auto secondReader = std::make_shared<igtest::Capture>();
                camera->addTarget(secondReader);
                const auto twoPasses = roadtest::filtered(processor, *receiver, buffer);
                camera->removeTarget(secondReader);
                ASSERT_EQ(secondReader->frames(), 1);
                ASSERT_EQ(fused.size(), twoPasses.size());
                EXPECT_TRUE(fused == twoPasses) << frame.name << ", " << stillName << ", smoothing " << smoothing;
            }
        }
    }
}

// Without anything drawn between them, the first pass draws the look-up too: the curve's colour
// rounded to the byte its framebuffer stored, then looked up. A second reader of the adjustment
// chain's picture keeps the passes apart, the reference here. Adjustments and whitening switched
// on and off between frames of one stage, smoothing on and off, another look-up weight; bi-planar
// frames of both ranges (converted inside the pass) and BGRA frames (the camera's upload read).
TEST(TRVGLFilterRoad, DrawingTheLookupInsideTheFirstPassChangesNoByte) {
    struct Step {
        const char* name;
        std::function<void(TRVGIVideoProcessor&, TRVGPUBeautyFilter&)> apply;
        bool fused;
    };
    const Step steps[] = {
        {"default", [](auto&, auto&) {}, true},
        {"brightness 0.1", [](auto& p, auto&) { p.adjustBrightness(0.1); }, false},
        {"brightness back to 0", [](auto& p, auto&) { p.adjustBrightness(0.0); }, true},
        {"saturation 1.5", [](auto& p, auto&) { p.adjustSaturation(1.5); }, false},
        {"saturation back to 1, smoothing 0.5", [](auto& p, auto&) { p.adjustSaturation(1.0); p.setSmoothFilterIntensity(0.5f); }, true},
        {"smoothing off, look-up weight 0.6", [](auto& p, auto& b) { p.setSmoothFilterIntensity(0.0f); b.setContrastIntensity(0.6f); }, true},
        {"whitening 0.4", [](auto& p, auto&) { p.setWhiteningFilterIntensity(0.4f); }, false},
        {"whitening 0", [](auto& p, auto&) { p.setWhiteningFilterIntensity(0.0f); }, true},
    };
    struct Frame {
        const char* name;
        CVPixelBufferRef buffer;
    };
    const Frame frames[] = {
        {"full range face", trvtest::makeYUVBuffer(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 90, 66, roadtest::face)},
        {"video range noisy patch",
         trvtest::makeYUVBuffer(kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 90, 66, roadtest::noisy)},
        {"BGRA face", trvtest::makeRGBBuffer(kCVPixelFormatType_32BGRA, 90, 66,
                                             [](int x, int y) { return trvtest::rgbOfYUV(roadtest::face(x, y)); })},
    };
    auto receiver = std::make_shared<roadtest::Receiver>();
    for (const long type : {2L, 4L}) {
        auto param = TRVVideoPreProcessorParaCtx::defaultVideoPreProcessorParaCtx();
        param->filterType = type;
        auto processor = TRVGIVideoProcessor::create(param, {});
        processor->setRenderDelegate(receiver);
        processor->setFilterRoad(TRVFilterRoad::GL);
        const auto beauty = std::dynamic_pointer_cast<TRVGPUBeautyFilter>(processor->filter());
        ASSERT_TRUE(beauty && beauty->lcLookupFilter());
        const auto& lookup = *beauty->lcLookupFilter();
        // The look-up's own picture too: the light smoothing after it could hide a level.
        auto lookedUp = std::make_shared<igtest::Capture>();
        beauty->lcLookupFilter()->addTarget(lookedUp);
        for (const auto& step : steps) {
            step.apply(*processor, *beauty);
            for (const auto& frame : frames) {
                const std::string where = "type " + std::to_string(type) + ", " + step.name + ", " + frame.name;
                const size_t before = lookup.framesTakenLookedUp();
                const auto fused = roadtest::filtered(processor, *receiver, frame.buffer);
                const auto fusedLookUp = lookedUp->last();
                EXPECT_EQ(lookup.framesTakenLookedUp() - before, step.fused ? 1u : 0u) << where;
                auto secondReader = std::make_shared<igtest::Capture>();
                processor->adjustFilter()->addTarget(secondReader);
                const auto apart = roadtest::filtered(processor, *receiver, frame.buffer);
                processor->adjustFilter()->removeTarget(secondReader);
                ASSERT_EQ(secondReader->frames(), 1) << where;
                EXPECT_EQ(lookup.framesTakenLookedUp() - before, step.fused ? 1u : 0u) << where;
                ASSERT_EQ(fused.size(), apart.size()) << where;
                EXPECT_TRUE(fused == apart) << where;
                EXPECT_TRUE(fusedLookUp.rgba == lookedUp->last().rgba) << where;
            }
        }
    }
}

namespace {

class SinkReceiver : public TRVGPUImageVideoRenderDelegate {
public:
    void didOutputGPUImageVideoRenderPixelBuffer(const CVPixelBufferRef& buffer, CMTime) override {
        last = trvtest::toRGBA(buffer);  // on the processing queue, inside the sender's block
        ++count;
    }
    std::vector<uint8_t> last;
    int count = 0;
};

}  // namespace

// The sink reads a filter's framebuffer straight into the buffer; a texture without a framebuffer
// (a source's upload) or a turned picture takes the swizzling draw. Each way the buffer holds the
// picture's colours in BGRA order.
TEST(TRVGPUVideoRenderOutPut, ReadsBackTheSameColoursStraightOrThroughTheDraw) {
    const igtest::Picture picture = igtest::gradient(37, 23);  // odd rows: no row padding to lean on
    auto swapRG = std::make_shared<IGColorMatrixFilter>();
    swapRG->setColorMatrix({{{0, 1, 0, 0}, {1, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}});
    igtest::Picture swapped = picture;
    for (size_t p = 0; p < swapped.rgba.size(); p += 4) std::swap(swapped.rgba[p], swapped.rgba[p + 1]);
    igtest::Picture mirrored = swapped;
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x)
            std::copy_n(swapped.at(picture.width - 1 - x, y), 4, mirrored.rgba.begin() + (y * picture.width + x) * 4);

    struct Case {
        const char* name;
        bool throughFilter;
        IGRotationMode rotation;
        const igtest::Picture& expected;
    };
    const Case cases[] = {{"source texture, drawn", false, kIGNoRotation, picture},
                          {"filter framebuffer, read straight", true, kIGNoRotation, swapped},
                          {"filter framebuffer, mirrored by the draw", true, kIGFlipHorizontal, mirrored}};
    for (const auto& c : cases) {
        auto source = std::make_shared<igtest::FrameSource>();
        auto sink = std::make_shared<TRVGPUVideoRenderOutPut>(0);
        auto receiver = std::make_shared<SinkReceiver>();
        sink->setDelegate(receiver);
        if (c.throughFilter) {
            source->addTarget(swapRG);
            swapRG->addTarget(sink);
        } else {
            source->addTarget(sink);
        }
        sink->setInputRotation(c.rotation, 0);
        source->send(picture, CMTimeMake(1, 30));
        ASSERT_EQ(receiver->count, 1) << c.name;
        EXPECT_TRUE(receiver->last == c.expected.rgba) << c.name;
        swapRG->removeAllTargets();
        source->removeAllTargets();
    }
}
