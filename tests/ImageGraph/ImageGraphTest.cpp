/*
 * Tests the GPU image graph end to end: the video processing queue's ordering and exit behaviour,
 * program and framebuffer caching, and filters. Each filter test runs frames through FrameSource
 * -> filter -> Capture and compares the read-back pixels with expected values. Neutral settings
 * must hand frames on unchanged, often without drawing, and adjustments must match their colour
 * formulas. Multi-input filters and groups must wait for and route every input. Look-up tables,
 * fusing eligibility, link failures, lazy compilation and framebuffer reuse are each checked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "ImageGraph/IGContext.h"
#include "ImageGraph/IGFilterGroup.h"
#include "ImageGraph/IGFramebufferCache.h"
#include "ImageGraph/IGLookupFusion.h"
#include "ImageGraph/IGPicture.h"
#include "ImageGraph/IGProgram.h"
#include "ImageGraph/IGStockFilters.h"
#include "ImageGraph/IGTwoPassFilter.h"
#include "tests/ImageGraph/IGTestSupport.h"

using namespace igtest;

namespace {

// Frame n is at n/30 s, so a captured time's value equals n.
CMTime frameTime(int n) { return CMTimeMake(n, 30); }

// The 512x512 identity table: tile n (row n / 8, column n % 8) holds blue n / 63, red grows
// along x and green along y inside the tile.
Picture identityTable() {
    // 512 = 8 tiles of 64 pixels each way, giving the 64 tiles of the table.
    Picture p{512, 512, std::vector<uint8_t>(512 * 512 * 4)};
    for (int y = 0; y < 512; ++y) {
        for (int x = 0; x < 512; ++x) {
            uint8_t* q = p.rgba.data() + (static_cast<size_t>(y) * 512 + x) * 4;
            const int tile = (y / 64) * 8 + x / 64;
            q[0] = static_cast<uint8_t>(std::lround((x % 64) * 255.0 / 63));
            q[1] = static_cast<uint8_t>(std::lround((y % 64) * 255.0 / 63));
            // Tile n's blue is n*255/63 rounded; tile 9, for example, gets 36.
            q[2] = static_cast<uint8_t>(std::lround(tile * 255.0 / 63));
            q[3] = 255;
        }
    }
    return p;
}

CGImageRef imageOf(const Picture& p) {
    return CGImage::createWithRGBA(static_cast<size_t>(p.width), static_cast<size_t>(p.height), kCGImageAlphaLast,
                                   p.rgba);
}

// Runs one frame through source -> filter -> capture and answers what came out.
Picture through(const IGNodePtr& filter, const Picture& in) {
    // A fresh source and capture are made each time, while the filter may be reused across calls.
    auto source = std::make_shared<FrameSource>();
    auto capture = std::make_shared<Capture>();
    source->addTarget(filter);
    filter->addTarget(capture);
    source->send(in, frameTime(1));
    // Unlinking after the send leaves a reused filter with no targets, so the next call starts
    // clean.
    filter->removeAllTargets();
    source->removeAllTargets();
    // Exactly one frame must come out, or the picture returned is stale or empty.
    EXPECT_EQ(capture->frames(), 1);
    return capture->last();
}

}  // namespace

TEST(ImageGraphQueue, SyncRunsInlineOnTheQueueAndAsyncKeepsOrder) {
    std::atomic<int> nested{0};
    runSynchronouslyOnVideoProcessingQueue([&] {
        // The outer sync block runs on the shared context queue; the nested sync call runs inline
        // instead of queueing behind itself.
        EXPECT_TRUE(IGContext::sharedContextQueue()->isCurrent());
        runSynchronouslyOnVideoProcessingQueue([&] { nested = 1; });  // inline, no deadlock
        EXPECT_EQ(nested.load(), 1);
    });
    std::vector<int> order;
    std::mutex m;
    for (int i = 0; i < 20; ++i) {
        runAsynchronouslyOnVideoProcessingQueue([&, i] {
            std::lock_guard lock(m);
            order.push_back(i);
        });
    }
    // An empty sync block runs after the 20 async blocks, so the order vector is complete without
    // further waiting.
    runSynchronouslyOnVideoProcessingQueue([] {});
    ASSERT_EQ(order.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
}

// EGL tears itself down in an exit handler while the queue's detached thread may still draw: the
// block in progress ends before that handler runs, and no block starts after it.
TEST(ImageGraphQueue, ExitWaitsForTheBlockInProgressAndRunsNoneAfter) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Made first, so that it is destroyed after every handler below has run.
            static const auto exiting = dispatch_semaphore_create(0);
            static const auto started = dispatch_semaphore_create(0);
            // Registered before the context is made, as EGL's handler is: it runs after the graph's.
            std::atexit([] {
                // Prints only if a block starts after exit has begun; the expected output leaves
                // no room for this line between its two lines.
                runSynchronouslyOnVideoProcessingQueue([] { std::fputs("ran after exit\n", stderr); });
                std::fputs("driver gone\n", stderr);
            });
            auto& context = IGContext::sharedImageProcessingContext();
            // The GL context is made at the first GL use, as a push's first drawn frame does.
            runSynchronouslyOnVideoProcessingQueue([&context] { context.useAsCurrentContext(); });
            std::atexit([] { dispatch_semaphore_signal(exiting); });  // runs first
            runAsynchronouslyOnVideoProcessingQueue([&context] {
                dispatch_semaphore_signal(started);
                // Waits until exit has begun, then still needs the framebuffer cache and GL: the
                // test passes only if this work finishes before the handler above prints "driver
                // gone".
                dispatch_semaphore_wait(exiting, DISPATCH_TIME_FOREVER);
                auto framebuffer = context.framebufferCache().fetchFramebuffer(CGSize{8, 8}, false);
                const bool made = framebuffer && framebuffer->framebuffer();
                if (framebuffer) framebuffer->unlock();
                std::fputs(made ? "block done\n" : "no framebuffer\n", stderr);
            });
            dispatch_semaphore_wait(started, DISPATCH_TIME_FOREVER);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "block done\ndriver gone\n");
}

TEST(ImageGraphCaches, ProgramsAreSharedAndFramebuffersRecycledAndPurged) {
    auto& context = IGContext::sharedImageProcessingContext();
    auto a = context.programForShaders(kIGVertexShaderString, kIGPassthroughFragmentShaderString);
    auto b = context.programForShaders(kIGVertexShaderString, kIGPassthroughFragmentShaderString);
    // The same vertex and fragment pair gives the same program object.
    EXPECT_EQ(a, b);
    context.clearProgramCache();
    EXPECT_EQ(context.cachedProgramCount(), 0u);
    // After the cache is cleared, the same shaders build a new program.
    EXPECT_NE(context.programForShaders(kIGVertexShaderString, kIGPassthroughFragmentShaderString), a);

    auto& cache = context.framebufferCache();
    // Purging first gives a baseline live count that does not depend on earlier tests.
    cache.purgeAllUnassignedFramebuffers();
    const size_t before = cache.liveFramebufferCount();
    auto fb = cache.fetchFramebuffer(CGSize{32, 16}, false);
    ASSERT_TRUE(fb);
    // A fetched framebuffer starts with one lock, held by the caller.
    EXPECT_EQ(fb->referenceCount(), 1);
    // Unlocking on the queue returns it to the cache as idle.
    runSynchronouslyOnVideoProcessingQueue([&] { fb->unlock(); });
    EXPECT_EQ(cache.idleFramebufferCount(), 1u);
    auto again = cache.fetchFramebuffer(CGSize{32, 16}, false);
    EXPECT_EQ(again, fb) << "a returned framebuffer is reused for the same size and options";
    // Texture-only and full framebuffers are cached separately, so the same size does not reuse
    // fb.
    EXPECT_NE(cache.fetchFramebuffer(CGSize{32, 16}, true), fb) << "texture-only is another kind";
    runSynchronouslyOnVideoProcessingQueue([&] { again->unlock(); });
    fb.reset();
    again.reset();
    // Once every holder has let go, a purge empties the idle list and brings the live count back
    // to the baseline.
    cache.purgeAllUnassignedFramebuffers();
    EXPECT_EQ(cache.idleFramebufferCount(), 0u);
    EXPECT_EQ(cache.liveFramebufferCount(), before);
    // A zero width or height gives no framebuffer.
    EXPECT_FALSE(cache.fetchFramebuffer(CGSize{0, 0}, false));
    EXPECT_FALSE(cache.fetchFramebuffer(CGSize{64, 0}, false));
}

struct NeutralCase {
    const char* name;
    std::function<IGNodePtr()> make;
    // Largest per-channel difference allowed, alpha included; 1 leaves room for shader rounding.
    int tolerance;
};

TEST(ImageGraphFilters, EveryAdjustmentAtItsNeutralValueIsTheIdentity) {
    const std::vector<NeutralCase> cases = {
        {"pass-through", [] { return std::make_shared<IGPassthroughFilter>(); }, 0},
        {"brightness 0", [] { return std::make_shared<IGBrightnessFilter>(); }, 1},
        {"exposure 0", [] { return std::make_shared<IGExposureFilter>(); }, 1},
        {"contrast 1", [] { return std::make_shared<IGContrastFilter>(); }, 1},
        {"saturation 1", [] { return std::make_shared<IGSaturationFilter>(); }, 1},
        {"hue 0",
         [] {
             auto f = std::make_shared<IGHueFilter>();
             f->setHue(0);
             return f;
         },
         1},
        {"hue 360",
         [] {
             // 360 degrees is a full turn, so it must act like 0.
             auto f = std::make_shared<IGHueFilter>();
             f->setHue(360);
             return f;
         },
         1},
        {"sharpen 0", [] { return std::make_shared<IGSharpenFilter>(); }, 1},
        {"HSB reset", [] { return std::make_shared<IGHSBFilter>(); }, 1},
    };
    const Picture in = gradient(64, 48);
    for (const auto& c : cases) {
        const Picture out = through(c.make(), in);
        // Alpha is compared too, so a neutral filter must not touch it.
        EXPECT_LE(maxDifference(in, out, true), c.tolerance) << c.name;
    }
}

// Notes the framebuffer each frame arrives in.
class FramebufferRecorder : public IGInput {
public:
    void newFrameReadyAtTime(CMTime, int) override {}
    void setInputFramebuffer(const IGFramebufferPtr& framebuffer, int) override { last = framebuffer.get(); }
    int nextAvailableTextureIndex() const override { return 0; }
    void setInputSize(CGSize, int) override {}
    const IGFramebuffer* last = nullptr;
};

TEST(ImageGraphFilters, FiltersAtTheirNeutralSettingHandTheirInputOnWithoutDrawing) {
    auto source = std::make_shared<FrameSource>();
    auto brightness = std::make_shared<IGBrightnessFilter>();
    auto hue = std::make_shared<IGHueFilter>();
    // 720 degrees is two full turns, and counts as neutral here.
    hue->setHue(720);
    auto hsb = std::make_shared<IGHSBFilter>();
    auto sent = std::make_shared<FramebufferRecorder>();
    auto received = std::make_shared<FramebufferRecorder>();
    auto capture = std::make_shared<Capture>();
    source->addTarget(sent);
    source->addTarget(brightness);
    brightness->addTarget(hue);
    hue->addTarget(hsb);
    hsb->addTarget(received);
    hsb->addTarget(capture);
    const Picture in = gradient(32, 24);
    source->send(in, frameTime(1));
    ASSERT_TRUE(sent->last);
    // The framebuffer after three neutral filters is the one the source sent, so none of them
    // drew.
    EXPECT_EQ(received->last, sent->last) << "no filter drew";
    EXPECT_EQ(maxDifference(in, capture->last(), true), 0);

    // Moved off neutral, the filter draws into a framebuffer of its own.
    brightness->setBrightness(0.1f);
    source->send(in, frameTime(2));
    EXPECT_NE(received->last, sent->last);
    // Brightness 0.1 adds 0.1*255 = 25.5, about 26, capped at 255.
    EXPECT_NEAR(capture->last().at(3, 3)[0], std::min(255, in.at(3, 3)[0] + 26), 1);
    brightness->setBrightness(0.0f);
    // Brightness is back at 0, and an HSB brightness factor of 1.5 now makes the last filter draw
    // instead.
    hsb->adjustBrightness(1.5f);
    source->send(in, frameTime(3));
    EXPECT_NE(received->last, sent->last);
    source->removeAllTargets();
    brightness->removeAllTargets();
    hue->removeAllTargets();
    hsb->removeAllTargets();
}

TEST(ImageGraphFilters, AdjustmentsMoveColoursAsTheirFormulasSay) {
    const Picture in = solid(8, 8, 100, 150, 50);
    struct Case {
        const char* name;
        std::function<IGNodePtr()> make;
        double r, g, b;
    };
    // Sepia and grey are weighted sums of the input (100, 150, 50); grey is 21.25 + 107.31 + 3.61
    // ≈ 132.2.
    const double sepiaR = 0.3588 * 100 + 0.7044 * 150 + 0.1368 * 50;
    const double sepiaG = 0.2990 * 100 + 0.5870 * 150 + 0.1140 * 50;
    const double sepiaB = 0.2392 * 100 + 0.4696 * 150 + 0.0912 * 50;
    const double grey = 0.2125 * 100 + 0.7154 * 150 + 0.0721 * 50;
    // Traces for an input of (100, 150, 50): +0.2 brightness adds 51 to give (151, 201, 101).
    // Exposure +1 and HSB brightness 2 double each channel, with 300 capped at 255. Contrast 2
    // maps c to (c/255 - 0.5)*2 + 0.5, so 100 gives 0.284 (72.5), 150 gives 0.676 (172.5), and 50
    // goes below 0, giving 0.
    const std::vector<Case> cases = {
        {"brightness +0.2",
         [] {
             auto f = std::make_shared<IGBrightnessFilter>();
             f->setBrightness(0.2f);
             return f;
         },
         151, 201, 101},
        {"exposure +1",
         [] {
             auto f = std::make_shared<IGExposureFilter>();
             f->setExposure(1);
             return f;
         },
         200, 255, 100},
        {"contrast 2",
         [] {
             auto f = std::make_shared<IGContrastFilter>();
             f->setContrast(2);
             return f;
         },
         72.5, 172.5, 0},
        {"saturation 0",
         [] {
             auto f = std::make_shared<IGSaturationFilter>();
             f->setSaturation(0);
             return f;
         },
         grey, grey, grey},
        {"sepia", [] { return std::make_shared<IGSepiaFilter>(); }, std::min(255.0, sepiaR), sepiaG, sepiaB},
        {"HSB brightness 2",
         [] {
             auto f = std::make_shared<IGHSBFilter>();
             f->adjustBrightness(2);
             return f;
         },
         200, 255, 100},
    };
    for (const auto& c : cases) {
        const Picture out = through(c.make(), in);
        const uint8_t* p = out.at(4, 4);
        // Tolerance 2 on each channel covers rounding in the shaders and the readback.
        EXPECT_NEAR(p[0], c.r, 2) << c.name;
        EXPECT_NEAR(p[1], c.g, 2) << c.name;
        EXPECT_NEAR(p[2], c.b, 2) << c.name;
    }
}

TEST(ImageGraphFilters, BlursOfAConstantPictureAreThatPicture) {
    const Picture in = solid(40, 30, 180, 90, 30);
    // A constant picture has no differences to smooth, so each blur must leave it within 1.
    EXPECT_LE(maxDifference(in, through(std::make_shared<IGBilateralFilter>(), in), true), 1);
    EXPECT_LE(maxDifference(in, through(std::make_shared<IGGaussianBlurFilter>(), in), true), 1);
}

TEST(ImageGraphFilters, BilateralKeepsAStrongEdge) {
    Picture in = solid(32, 32, 0, 0, 0);
    for (int y = 0; y < 32; ++y) {
        for (int x = 16; x < 32; ++x) {
            uint8_t* q = in.rgba.data() + (static_cast<size_t>(y) * 32 + x) * 4;
            q[0] = q[1] = q[2] = 255;
        }
    }
    const Picture out = through(std::make_shared<IGBilateralFilter>(), in);
    // The black column 15 and the white column 16 must stay nearly pure; plain averaging would
    // pull both towards grey.
    EXPECT_LE(out.at(15, 16)[0], 2);
    EXPECT_GE(out.at(16, 16)[0], 253);
}

TEST(ImageGraphFilters, CannyMarksAStepEdgeAndNothingElse) {
    Picture in = solid(64, 32, 20, 20, 20);
    for (int y = 0; y < 32; ++y) {
        for (int x = 32; x < 64; ++x) {
            uint8_t* q = in.rgba.data() + (static_cast<size_t>(y) * 64 + x) * 4;
            q[0] = q[1] = q[2] = 230;
        }
    }
    const Picture out = through(std::make_shared<IGCannyEdgeDetectionFilter>(), in);
    int edgeColumns = 0;
    // The step lies between columns 31 and 32, and any marked column from 28 to 35 counts, since
    // the edge may be drawn a few pixels off.
    for (int x = 28; x <= 35; ++x) edgeColumns += out.at(x, 16)[0] > 200 ? 1 : 0;
    EXPECT_GE(edgeColumns, 1) << "the step is marked";
    // Columns far from the step in both halves must be exactly 0.
    EXPECT_EQ(out.at(8, 16)[0], 0) << "flat areas are no edge";
    EXPECT_EQ(out.at(56, 16)[0], 0);
}

TEST(ImageGraphFilters, IdentityLookupTableRoundTripsColoursAndAKnownTileMapsAsLaidOut) {
    auto lookup = std::make_shared<IGLookupFilter>();
    auto table = std::make_shared<IGPicture>(imageOf(identityTable()));
    table->addTarget(lookup, 1);
    table->processImage();
    const Picture in = gradient(64, 48);
    const Picture out = through(lookup, in);
    // An identity table must give back every colour of the gradient within 3.
    EXPECT_LE(maxDifference(in, out, true), 3);

    // A table whose tiles 8 and 9 (row 1 from the top, columns 0 and 1) are one colour: blue
    // 36/255 (8.89 of 63) mixes exactly those two tiles.
    Picture graded = identityTable();
    // Rows 64–127, columns 0–127 cover tiles 8 and 9, and every cell of both is set to (10, 200,
    // 77).
    for (int y = 64; y < 128; ++y) {
        for (int x = 0; x < 128; ++x) {
            uint8_t* q = graded.rgba.data() + (static_cast<size_t>(y) * 512 + x) * 4;
            q[0] = 10, q[1] = 200, q[2] = 77;
        }
    }
    auto gradedLookup = std::make_shared<IGLookupFilter>();
    auto gradedTable = std::make_shared<IGPicture>(imageOf(graded));
    gradedTable->addTarget(gradedLookup, 1);
    gradedTable->processImage();
    // Tile 9's blue is 36, which lies between tiles 8 and 9, so only the recoloured tiles are
    // mixed, whatever the red and green.
    const uint8_t blue9 = static_cast<uint8_t>(std::lround(9 * 255.0 / 63));
    const Picture hit = through(gradedLookup, solid(4, 4, 120, 60, blue9));
    EXPECT_NEAR(hit.at(1, 1)[0], 10, 2);
    EXPECT_NEAR(hit.at(1, 1)[1], 200, 2);
    EXPECT_NEAR(hit.at(1, 1)[2], 77, 2);
    // At half weight the result is halfway between the frame and the table colour.
    gradedLookup->setIntensity(0.5f);
    const Picture half = through(gradedLookup, solid(4, 4, 120, 60, blue9));
    EXPECT_NEAR(half.at(1, 1)[0], (120 + 10) / 2.0, 2);
    EXPECT_NEAR(half.at(1, 1)[1], (60 + 200) / 2.0, 2);
}

// A pass may draw the look-up itself only when its picture reaches the look-up filter through
// filters that hand it on undrawn and nobody else sees that picture on the way.
TEST(ImageGraphFilters, ALookupIsReachedForFusingOnlyThroughUndrawnFiltersWithNoOtherReader) {
    // Chain: start -> between -> group (whose only filter is inGroup) -> lookup. At default
    // settings the first three hand frames on undrawn.
    struct Graph {
        std::shared_ptr<IGBrightnessFilter> start = std::make_shared<IGBrightnessFilter>();
        std::shared_ptr<IGExposureFilter> between = std::make_shared<IGExposureFilter>();
        std::shared_ptr<IGContrastFilter> inGroup = std::make_shared<IGContrastFilter>();
        std::shared_ptr<IGFilterGroup> group = std::make_shared<IGFilterGroup>();
        std::shared_ptr<IGLookupFilter> lookup = std::make_shared<IGLookupFilter>();
        std::shared_ptr<IGPicture> table = std::make_shared<IGPicture>(imageOf(identityTable()));
        Graph() {
            group->addFilter(inGroup);
            group->setInitialFilters({inGroup});
            group->setTerminalFilter(inGroup);
            start->addTarget(between);
            between->addTarget(group);
            group->addTarget(lookup);
        }
    };
    struct Case {
        const char* name;
        std::function<void(Graph&)> change;
        bool reached;
    };
    const Case cases[] = {
        {"neutral filters and a group between", [](Graph&) {}, true},
        {"table not attached yet", [](Graph& g) { g.table.reset(); }, false},
        {"a filter between draws", [](Graph& g) { g.inGroup->setContrast(1.5f); }, false},
        {"a second reader between", [](Graph& g) { g.between->addTarget(std::make_shared<Capture>()); }, false},
        {"a completion block between", [](Graph& g) { g.between->setFrameProcessingCompletionBlock([](IGFilter&, CMTime) {}); }, false},
        {"the look-up's input turned", [](Graph& g) { g.lookup->setInputRotation(kIGFlipHorizontal, 0); }, false},
        {"a capture asked of the look-up", [](Graph& g) { g.lookup->useNextFrameForImageCapture(); }, false},
        {"the look-up drawn into floats",
         [](Graph& g) {
             IGTextureOptions floats;
             floats.type = GL_FLOAT;
             g.lookup->setOutputTextureOptions(floats);
         },
         false},
    };
    // Each case builds a fresh graph, so a change from one case does not carry into the next.
    for (const auto& c : cases) {
        Graph graph;
        c.change(graph);
        // The table is attached at index 1 and processed, unless the case removed it.
        if (graph.table) {
            graph.table->addTarget(graph.lookup, 1);
            graph.table->processImage();
        }
        std::shared_ptr<IGLookupFilter> reached;
        // The search is run on the video processing queue.
        runSynchronouslyOnVideoProcessingQueue([&] { reached = IGLookupFilterReachedFrom(*graph.start); });
        EXPECT_EQ(reached, c.reached ? graph.lookup : nullptr) << c.name;
    }
}

// Inputs read at texel centres are sampled nearest, which must never show: a picture drawn larger
// than itself and a look-up table read between its cells still interpolate.
TEST(ImageGraphFilters, SamplingStaysInterpolatedWhereReadsFallBetweenTexels) {
    // A 2x1 picture: black on the left and white on the right.
    Picture in = solid(2, 1, 0, 0, 0);
    in.rgba[4] = in.rgba[5] = in.rgba[6] = 255;
    auto contrast = std::make_shared<IGContrastFilter>();
    // 1.001 is just off neutral, so the filter draws rather than handing its input on.
    contrast->setContrast(1.001f);
    contrast->forceProcessingAtSize(CGSize{8, 1});
    const Picture wide = through(contrast, in);
    ASSERT_EQ(wide.width, 8);
    // Drawn 8 wide, pixel 3's centre is at 0.4375. The texel centres are at 0.25 and 0.75, so
    // linear weight 0.375 gives about 96; pixel 4 at 0.5625 gives 0.625, about 159.
    EXPECT_NEAR(wide.at(3, 0)[0], 96, 20) << "between the two texels";
    EXPECT_NEAR(wide.at(4, 0)[0], 159, 20);

    // Tile 0's cells alternate black and red; a frame of the table's own size whose red falls
    // halfway between the first two cells gets their mix.
    Picture striped = identityTable();
    for (int y = 0; y < 64; ++y) {
        // Within tile 0, even columns have red 0 and odd columns red 255.
        for (int x = 0; x < 64; ++x) striped.rgba[(static_cast<size_t>(y) * 512 + x) * 4] = x % 2 ? 255 : 0;
    }
    auto lookup = std::make_shared<IGLookupFilter>();
    auto table = std::make_shared<IGPicture>(imageOf(striped));
    table->addTarget(lookup, 1);
    table->processImage();
    // Red 2 is 2*63/255 ≈ 0.49 of the way from cell 0 to cell 1, so a mix gives about 126, where
    // nearest sampling would give 0 or 255.
    const Picture out = through(lookup, solid(512, 512, 2, 0, 0));
    EXPECT_NEAR(out.at(100, 100)[0], 126, 25);
}

TEST(ImageGraphFilters, MultiInputFiltersWaitForEveryMovingInput) {
    auto blend = std::make_shared<IGAlphaBlendFilter>();
    // Mix 1 blends by the second input's alpha alone.
    blend->setMix(1.0f);
    auto first = std::make_shared<FrameSource>();
    auto second = std::make_shared<FrameSource>();
    auto capture = std::make_shared<Capture>();
    first->addTarget(blend);
    second->addTarget(blend);  // next free index: 1
    blend->addTarget(capture);
    first->send(solid(8, 8, 255, 0, 0), frameTime(1));
    // The first input alone produces nothing.
    EXPECT_EQ(capture->frames(), 0) << "the second input has not arrived";
    second->send(solid(8, 8, 0, 0, 255, 128), frameTime(1));
    ASSERT_EQ(capture->frames(), 1);
    const Picture blended = capture->last();
    const uint8_t* p = blended.at(2, 2);
    // The second input's alpha is 128, about 0.5, so red is 255 × (1 − 0.502) ≈ 127 and blue is
    // about 128.
    EXPECT_NEAR(p[0], 127, 2);
    EXPECT_NEAR(p[2], 128, 2);
    EXPECT_EQ(capture->lastTime().value, 1);
    first->send(solid(8, 8, 255, 0, 0), frameTime(2));
    // The first input arriving again is not enough; the second must also send before the next
    // round.
    EXPECT_EQ(capture->frames(), 1) << "each round needs both inputs again";
    blend->removeAllTargets();
    first->removeAllTargets();
    second->removeAllTargets();
}

TEST(ImageGraphFilters, ThreeInputFilterAndGroupsDistributeToTheirInitialFilters) {
    const char* sum = R"(
varying highp vec2 textureCoordinate;
varying highp vec2 textureCoordinate2;
varying highp vec2 textureCoordinate3;
uniform sampler2D inputImageTexture;
uniform sampler2D inputImageTexture2;
uniform sampler2D inputImageTexture3;
void main() {
    gl_FragColor = vec4(texture2D(inputImageTexture, textureCoordinate).r,
                        texture2D(inputImageTexture2, textureCoordinate2).g,
                        texture2D(inputImageTexture3, textureCoordinate3).b, 1.0);
}
)";
    // Group: brightness(+0.2) -> three-input at 0, contrast(0 -> grey 0.5) at 1, the frame itself at 2.
    class Group : public IGFilterGroup {
    public:
        explicit Group(const char* shader) {
            bright = std::make_shared<IGBrightnessFilter>();
            bright->setBrightness(0.2f);
            flat = std::make_shared<IGContrastFilter>();
            flat->setContrast(0);
            combine = std::make_shared<IGThreeInputFilter>(shader);
            addFilter(bright), addFilter(flat), addFilter(combine);
            // bright feeds combine's index 0 and flat its index 1; combine itself takes the
            // group's frame at index 2.
            bright->addTarget(combine, 0);
            flat->addTarget(combine, 1);
            setInitialFilters({bright, flat, combine});
            setTerminalFilter(combine);
        }
        std::shared_ptr<IGBrightnessFilter> bright;
        std::shared_ptr<IGContrastFilter> flat;
        std::shared_ptr<IGThreeInputFilter> combine;

    protected:
        // The third initial filter, combine, gets the frame on index 2; the others get it at the
        // index it arrived on.
        int indexForInitialFilter(size_t i, int index) const override { return i == 2 ? 2 : index; }
    };
    auto group = std::make_shared<Group>(sum);
    const Picture out = through(group, solid(8, 8, 100, 20, 30));
    const uint8_t* p = out.at(3, 3);
    // Red 100 + 0.2*255 = 151; green is contrast 0, a flat 0.5 (128); blue is the frame's own 30.
    EXPECT_NEAR(p[0], 151, 2);
    EXPECT_NEAR(p[1], 128, 2);
    EXPECT_NEAR(p[2], 30, 2);
}

TEST(ImageGraphFilters, AProgramThatFailsToLinkIsReportedOnceAndFramesPassThrough) {
    auto broken = std::make_shared<IGFilter>("this is not a shader");
    // The failure is known as soon as the filter is constructed.
    EXPECT_TRUE(broken->linkFailed());
    std::vector<std::string> lines;
    broken->setLogHandler([&](const std::string& line) { lines.push_back(line); });
    auto source = std::make_shared<FrameSource>();
    auto capture = std::make_shared<Capture>();
    source->addTarget(broken);
    broken->addTarget(capture);
    const Picture in = gradient(16, 16);
    for (int i = 1; i <= 3; ++i) source->send(in, frameTime(i));
    // All three frames pass through unchanged, and the failure is logged only once.
    EXPECT_EQ(capture->frames(), 3);
    EXPECT_EQ(maxDifference(in, capture->last(), true), 0);
    EXPECT_EQ(lines.size(), 1u);
    broken->removeAllTargets();
    source->removeAllTargets();
}

// A graph built but never drawn (the filter stage on its CPU road) compiles nothing.
TEST(ImageGraphFilters, ProgramsAreCompiledAtTheFirstDraw) {
    auto& context = IGContext::sharedImageProcessingContext();
    const char* shader = R"(
varying highp vec2 textureCoordinate;
uniform sampler2D inputImageTexture;
void main() { gl_FragColor = texture2D(inputImageTexture, textureCoordinate).gbra; }
)";
    const size_t before = context.cachedProgramCount();
    auto filter = std::make_shared<IGFilter>(shader);
    auto twoPass = std::make_shared<IGTwoPassFilter>(kIGVertexShaderString, shader, kIGVertexShaderString,
                                                     kIGPassthroughFragmentShaderString);
    // Constructing filters compiles nothing, so the count has not moved.
    EXPECT_EQ(context.cachedProgramCount(), before);
    auto source = std::make_shared<FrameSource>();
    auto capture = std::make_shared<Capture>();
    source->addTarget(filter);
    filter->addTarget(twoPass);
    twoPass->addTarget(capture);
    source->send(solid(4, 4, 10, 20, 30), frameTime(1));
    ASSERT_EQ(capture->frames(), 1);
    // The swizzle ran twice: (10, 20, 30) -> (20, 30, 10) -> (30, 10, 20).
    const Picture out = capture->last();
    const uint8_t* p = out.at(1, 1);
    EXPECT_NEAR(p[0], 30, 1);
    EXPECT_NEAR(p[1], 10, 1);
    EXPECT_NEAR(p[2], 20, 1);
    // The first draw added programs to the cache, and the filter's program linked.
    EXPECT_GT(context.cachedProgramCount(), before);
    EXPECT_FALSE(filter->linkFailed());
    twoPass->removeAllTargets();
    filter->removeAllTargets();
    source->removeAllTargets();
}

TEST(ImageGraphFilters, AZeroSizeAndSteadyFramesLeakNoFramebuffer) {
    auto& cache = IGContext::sharedImageProcessingContext().framebufferCache();
    auto filter = std::make_shared<IGSepiaFilter>();
    auto capture = std::make_shared<Capture>();
    auto source = std::make_shared<FrameSource>();
    source->addTarget(filter);
    filter->addTarget(capture);
    // The first frame fills the cache, so later frames of the same size need no new framebuffers.
    source->send(gradient(32, 32), frameTime(1));
    const size_t live = cache.liveFramebufferCount();
    for (int i = 2; i < 12; ++i) source->send(gradient(32, 32), frameTime(i));
    EXPECT_EQ(cache.liveFramebufferCount(), live) << "steady frames reuse the cached framebuffers";
    // A zero size renders nothing and holds nothing.
    runSynchronouslyOnVideoProcessingQueue([&] {
        // Fed directly on the queue: with a zero size, the filter draws nothing, passes nothing on
        // and holds nothing.
        filter->setInputSize(CGSize{0, 0}, 0);
        filter->newFrameReadyAtTime(frameTime(20), 0);
    });
    // 1 + 10 frames came through; the zero-size round added none.
    EXPECT_EQ(capture->frames(), 11);
    EXPECT_EQ(cache.liveFramebufferCount(), live);
    EXPECT_EQ(cache.idleFramebufferCount(), live) << "every framebuffer is back in the cache";
    filter->removeAllTargets();
    source->removeAllTargets();
}

TEST(ImageGraphPicture, AStillPictureGoesThroughAFilterAndCanBeCaptured) {
    const Picture in = gradient(24, 16);
    auto picture = std::make_shared<IGPicture>(imageOf(in));
    auto filter = std::make_shared<IGPassthroughFilter>();
    auto capture = std::make_shared<Capture>();
    picture->addTarget(filter);
    filter->addTarget(capture);
    // Asked for before the still is processed, so that newCGImageFromCurrentlyProcessedOutput
    // below has that frame's output.
    filter->useNextFrameForImageCapture();
    picture->processImage();
    ASSERT_EQ(capture->frames(), 1);
    EXPECT_EQ(maxDifference(in, capture->last(), true), 0);
    // A still picture is sent with an indefinite time.
    EXPECT_TRUE(CMTIME_IS_INDEFINITE(capture->lastTime()));
    CGImageRef image = filter->newCGImageFromCurrentlyProcessedOutput();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 24u);
    // The image made from the output equals the input's bytes exactly.
    EXPECT_EQ(image->pixels(), in.rgba);
    filter->removeAllTargets();
    picture->removeAllTargets();
}
