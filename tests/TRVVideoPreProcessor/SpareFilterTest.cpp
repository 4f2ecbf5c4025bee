// The spare look-up groups graded against the look-up computed on the CPU: the velorin table
// followed by smoothing, and the plain group at a given weight.
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPULookupFilter.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoProcessUtil.h"
#include "tests/ImageGraph/IGTestSupport.h"
#include "tests/support/video/LookupTable.h"

using namespace igtest;

namespace {

// Links a fresh source to the node and the node to a fresh capture, sends one frame stamped 1/30
// s, then unlinks both ends so the same node can go through a later call without an old capture
// still attached; answers the capture's last picture.
Picture through(const IGNodePtr& node, const Picture& in) {
    auto source = std::make_shared<FrameSource>();
    auto capture = std::make_shared<Capture>();
    source->addTarget(node);
    node->addTarget(capture);
    source->send(in, CMTimeMake(1, 30));
    node->removeAllTargets();
    source->removeAllTargets();
    return capture->last();
}

// The flat colour every test picture is filled with; each channel divided by 255 gives the 0-1
// input of the CPU look-up, e.g. 200 → 0.784.
constexpr uint8_t kR = 200, kG = 120, kB = 60;

// The velorin table's colour for the flat test colour, on the CPU.
std::array<double, 3> velorinOf(const UIImage& table) {
    return trvtest::lookupOnCPU(table.CGImage()->pixels().data(), {kR / 255.0, kG / 255.0, kB / 255.0});
}

// Samples only pixel (8, 8), inside the 16 x 16 pictures, and scales each expected 0-1 channel to
// bytes before the comparison within `tolerance`.
void expectColour(const Picture& out, const std::array<double, 3>& want, int tolerance, const char* what) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(out.at(8, 8)[c], want[c] * 255.0, tolerance) << what << " channel " << c;
}

TEST(TRVGPUVelorinFilter, GradesThroughTheBundledTableAndSmoothsAFlatPictureToItself) {
    const auto table = TRVVideoProcessUtil::filterBundleImage("lookup_velorin.png");
    ASSERT_TRUE(table) << "the filter bundle ships with the library";
    auto group = std::make_shared<TRVGPUVelorinFilter>();
    const Picture out = through(group, solid(16, 16, kR, kG, kB));
    ASSERT_EQ(out.width, 16);
    const auto want = velorinOf(*table);
    expectColour(out, want, 3, "velorin");
    // The table does change this colour: the check above is no pass-through.
    EXPECT_GT(std::abs(want[0] * 255 - kR) + std::abs(want[1] * 255 - kG) + std::abs(want[2] * 255 - kB), 6);
}

TEST(TRVGPULookupFilter, TheWeightMixesTheInputWithItsLookUp) {
    const auto table = TRVVideoProcessUtil::filterBundleImage("lookup_velorin.png");
    ASSERT_TRUE(table);
    const auto graded = velorinOf(*table);
    const std::array<double, 3> plain = {kR / 255.0, kG / 255.0, kB / 255.0};
    auto group = std::make_shared<TRVGPULookupFilter>(table, 1.0f, 1);
    EXPECT_EQ(group->lcLookupFilter()->ratioUniformName(), "ratio1");
    const Picture flat = solid(16, 16, kR, kG, kB);
    expectColour(through(group, flat), graded, 3, "weight 1");
    for (const float weight : {0.5f, 0.0f}) {
        // The weight set here must read back from ratio() unchanged, so the mix below is computed
        // with the same value the group uses.
        group->setContrastIntensity(weight);
        EXPECT_FLOAT_EQ(group->ratio(), weight);
        std::array<double, 3> want{};
        // Linear mix of the input and its look-up: weight 0.5 gives the mid-point of both colours,
        // weight 0 gives the plain colour (red stays 200).
        for (int c = 0; c < 3; ++c) want[c] = plain[c] + (graded[c] - plain[c]) * weight;
        expectColour(through(group, flat), want, 3, weight == 0.0f ? "weight 0" : "weight 0.5");
    }
}

}  // namespace
