/*
 * Tests the picture chooser used by the QoS controller. Sizes map to resolution levels and frame
 * rates to columns of a bitrate table. A band search picks a level and frame rate for a bitrate,
 * and getResAndFps turns bitrate, RTT, clock and current size into a frame rate and a scale of the
 * initial picture, holding shrinks and growths for set times. Helpers for a windowed minimum, a
 * running average and a smoother are tested on their own. chooser builds an object through the
 * controller's C calls, and choose wraps one decision.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "liveQos/qos/mem_videoencodeparam.h"
#include "liveQos/qos/videoParam.h"

namespace {

struct Choice {
    unsigned fps;
    float scale;
};

// A chooser set up as the QoS controller sets it up.
std::unique_ptr<VideoParam> chooser(uint32_t w, uint32_t h, uint32_t fps, int mode, int encoder) {
    // Set up in order: size and frame rate, then mode and encoder, then the hold times. The hold
    // tests below show 4000 ms holding a shrink and 2000 ms holding a growth.
    auto p = Mem_VideoEncodeParamOpen();
    Mem_VideoEncodeObjInitResAndFps(p.get(), w, h, fps);
    Mem_VideoEncodeObjSetVideoQoSPara(p.get(), 1, mode, encoder);
    Mem_VideoEncodeObjSetMinZoomTime(p.get(), 2000, 4000);
    return p;
}

Choice choose(VideoParam& p, uint32_t kbps, uint32_t rtt, uint32_t now, uint32_t w, uint32_t h) {
    // The scale starts at −1, so a decision that wrote nothing fails the scale checks.
    Choice c{0, -1.0f};
    p.getResAndFps(kbps, rtt, now, w, h, &c.fps, &c.scale);
    return c;
}

}  // namespace

TEST(VideoParam, ResolutionLevelOfASize) {
    VideoParam p;
    const struct {
        uint32_t w, h;
        int level;
    } cases[] = {{0, 0, 0},       {100, 100, 0},   {224, 126, 0},   {320, 180, 1},    {352, 288, 2},
                 {480, 270, 2},   {640, 360, 3},   {640, 480, 3},   {960, 540, 4},    {1280, 720, 5},
                 {1920, 1080, 6}, {4000, 4000, 6}, {480, 360, 2},   {270, 480, 2}};
    // 480x360 gets level 2 and 640x480 level 3, a portrait 270x480 gets the level of 480x270, and
    // 4000x4000 shares level 6 with 1920x1080.
    for (const auto& c : cases) EXPECT_EQ(p.getResLevel(c.w, c.h), c.level) << c.w << "x" << c.h;
}

TEST(VideoParam, FrameRateColumn) {
    VideoParam p;
    const struct {
        uint32_t fps;
        int column;
    } cases[] = {{0, 0}, {5, 0}, {7, 0}, {8, 1}, {10, 1}, {13, 2}, {15, 2}, {20, 3}, {25, 4}, {30, 5}, {60, 5}};
    // 0 to 7 fps share column 0, and 60 shares column 5 with 30.
    for (const auto& c : cases) EXPECT_EQ(p.getFpsLevel(c.fps), c.column) << c.fps;
}

TEST(VideoParam, TableBitrateBySizeFrameRateAndEncoder) {
    auto hw = chooser(640, 360, 20, 1, 2);
    auto sw = chooser(640, 360, 20, 1, 1);
    // In kbit/s, the same size and rate need 700 with the hardware encoder and 840 with the
    // software one.
    EXPECT_EQ(Mem_VideoEncodeObjGetBitrate(hw.get(), 640, 360, 20), 700u);
    EXPECT_EQ(Mem_VideoEncodeObjGetBitrate(sw.get(), 640, 360, 20), 840u);
    EXPECT_EQ(Mem_VideoEncodeObjGetBitrate(hw.get(), 1920, 1080, 30), 2400u);
    EXPECT_EQ(Mem_VideoEncodeObjGetBitrate(sw.get(), 224, 126, 5), 120u);
    EXPECT_EQ(Mem_VideoEncodeObjGetBitrate(nullptr, 640, 360, 20), 0u);
    testing::internal::CaptureStderr();
    // A zero side is rejected with a message and 0, as is a null object through the C call.
    EXPECT_EQ(hw->getBitrate(640, 0, 20), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "getBitrate: invalid input! width: 640, heigth: 0, frameRate: 20\n");
}

TEST(VideoParam, QosParametersAcceptOnlyKnownValues) {
    VideoParam p;
    testing::internal::CaptureStderr();
    p.setVideoQoSPara(1, 2, 3);  // encoder 3 counts as hardware
    EXPECT_EQ(p.encodeMode(), 2);
    EXPECT_EQ(p.encoder(), 2);
    // An unknown mode and an unknown encoder are each ignored, keeping the values from the
    // previous call.
    p.setVideoQoSPara(1, 7, 9);
    EXPECT_EQ(p.encodeMode(), 2);
    EXPECT_EQ(p.encoder(), 2);
    // A zero width is refused, and the maximum frame rate keeps its default of 0.
    p.initResAndFps(0, 360, 20);
    EXPECT_EQ(p.maxFrameRate(), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "setVideoQoSPara: invalid encodeMode: 7, ignore\n"
              "setVideoQoSPara: invalid encoder: 9, ignore\n"
              "initResAndFps: invalid input! width: 0, heigth: 360, frameRate: 20\n");
}

TEST(VideoParam, BandSearch) {
    auto mode1 = chooser(640, 360, 20, 1, 2);
    auto mode2 = chooser(640, 360, 20, 2, 2);
    const struct {
        VideoParam* p;
        uint32_t kbps;
        int reference;
        int level;
        unsigned fps;
    } cases[] = {
        {mode1.get(), 12000, 0, 6, 30},  // no table search
        {mode1.get(), 10000, 3, 6, 30},
        {mode1.get(), 9999, 0, 6, 25},
        {mode1.get(), 512, 3, 3, 15},  // first band at or above the reference
        {mode1.get(), 512, 5, 4, 15},  // none: the last band found
        {mode1.get(), 512, 0, 2, 25},
        {mode1.get(), 50, 3, 0, 15},
        {mode1.get(), 320, 3, 2, 15},
        {mode2.get(), 50, 3, 0, 10},
        {mode2.get(), 650, 2, 3, 15},
        {mode2.get(), 850, 3, 3, 25},
    };
    // Each case gives a bitrate and a reference level. 10000 and 12000 kbit/s give level 6 at 30
    // fps, while 9999 gives 25 fps, and modes 1 and 2 differ in frame rate at the same level (50
    // kbit/s: 15 against 10).
    for (const auto& c : cases) {
        int level = -1;
        unsigned fps = 0;
        c.p->searchResTable(c.kbps, &level, &fps, c.reference);
        EXPECT_EQ(level, c.level) << c.kbps << " kbit/s, mode " << c.p->encodeMode() << ", reference " << c.reference;
        EXPECT_EQ(fps, c.fps) << c.kbps << " kbit/s, mode " << c.p->encodeMode() << ", reference " << c.reference;
    }
    testing::internal::CaptureStderr();
    // Null outputs are rejected with a message.
    mode1->searchResTable(500, nullptr, nullptr, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "searchResTable: invalid input, ignore\n");
}

TEST(VideoParam, WindowedMinimumForgetsOldBitrates) {
    VideoParam p;
    EXPECT_EQ(p.periodMinBitrate(500, 1000, 120000), 500u);
    EXPECT_EQ(p.periodMinBitrate(300, 2000, 120000), 300u);
    EXPECT_EQ(p.periodMinBitrate(800, 100000, 120000), 300u);
    // At 122001 the window starts at 2001, so the entries at 1000 and 2000 are gone and 700 is the
    // minimum. At 200000 it starts at 80000 and still holds 700; at 250000 it starts at 130000,
    // leaving 900 as the smallest.
    EXPECT_EQ(p.periodMinBitrate(700, 122001, 120000), 700u);  // 500 and 300 are out of the window
    EXPECT_EQ(p.periodMinBitrate(900, 200000, 120000), 700u);
    EXPECT_EQ(p.periodMinBitrate(950, 250000, 120000), 900u);
}

TEST(VideoParam, WindowedMinimumOnAFullHeapOfRecentEntriesHalvesIt) {
    VideoParam p;
    // All kHeapCapacity entries lie inside the 120000 ms window, so none expires. The next insert
    // overflows and drops the upper half, and the lowest value, 1000, survives.
    for (uint32_t i = 0; i < VideoParam::kHeapCapacity; ++i) p.periodMinBitrate(1000 + i, 500000 + i, 120000);
    testing::internal::CaptureStderr();
    EXPECT_EQ(p.periodMinBitrate(2000, 503000, 120000), 1000u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "insert: heap overflow! Automatically delete half of the data\n");
}

TEST(VideoParam, RunningAverageOfTheLastHundred) {
    VideoParam p;
    // Below a hundred values the divisor is the count so far: (100 + 300) / 2 = 200.
    EXPECT_EQ(p.periodAverageBitrate(100), 100);
    EXPECT_EQ(p.periodAverageBitrate(300), 200);
    VideoParam q;
    for (int i = 1; i <= 100; ++i) q.periodAverageBitrate(static_cast<uint32_t>(i));
    EXPECT_EQ(q.periodAverageBitrate(1001), 60);  // 1 leaves: (5050 - 1 + 1001) / 100
    EXPECT_EQ(q.periodAverageBitrate(4000000000u), 21474896);  // clamped to the signed range, no overflow
}

TEST(VideoParam, ShrinkingIsHeldForTheZoomOutTime) {
    auto p = chooser(640, 360, 20, 1, 2);  // level 3
    // The first decision, at 10000, sets level 3 at full scale and 20 fps.
    Choice c = choose(*p, 1000, 40, 10000, 640, 360);
    EXPECT_EQ(c.fps, 20u);
    EXPECT_FLOAT_EQ(c.scale, 1.0f);
    // Would drop to level 2, but within 4000 ms of the first decision.
    c = choose(*p, 320, 40, 12000, 640, 360);
    // The frame rate drops to 15 at once, even while the level is held.
    EXPECT_EQ(c.fps, 15u);
    EXPECT_FLOAT_EQ(c.scale, 1.0f);
    EXPECT_EQ(p->currentLevel(), 3);
    // After 4000 ms the drop is taken and the hold restarts.
    c = choose(*p, 320, 40, 14001, 640, 360);
    EXPECT_EQ(c.fps, 15u);
    // Width and height both shrink by the scale, so the expected value is written as a square
    // root.
    EXPECT_FLOAT_EQ(c.scale, std::sqrt(0.5063f / 0.9f));
    EXPECT_EQ(p->currentLevel(), 2);
    EXPECT_EQ(p->lastLevelChangeTime(), 14001u);
    // At 16000, within 4000 ms of the change at 14001, 150 kbit/s cannot lower the level again.
    // The scale stays relative to the initial 640x360 picture, not the 480x268 passed in.
    c = choose(*p, 150, 40, 16000, 480, 268);
    EXPECT_EQ(p->currentLevel(), 2);
    EXPECT_FLOAT_EQ(c.scale, std::sqrt(0.5063f / 0.9f));
}

TEST(VideoParam, GrowingIsHeldForTheZoomInTime) {
    auto p = chooser(640, 360, 20, 1, 2);
    choose(*p, 320, 80, 10000, 640, 360);
    // Two 320 kbit/s decisions 4001 ms apart bring level 2, as in the shrink test.
    Choice c = choose(*p, 320, 80, 14001, 640, 360);  // level 2 at 14001
    ASSERT_EQ(p->currentLevel(), 2);
    c = choose(*p, 700, 80, 15000, 480, 268);  // level 3 again, 999 ms later: held
    EXPECT_EQ(p->currentLevel(), 2);
    EXPECT_EQ(c.fps, 16u);  // the frame-rate cap: 1300 / 80
    // 16002 is 2001 ms after the change, past the 2000 ms growth hold, so level 3 and full scale
    // return.
    c = choose(*p, 700, 80, 16002, 480, 268);
    EXPECT_EQ(p->currentLevel(), 3);
    EXPECT_FLOAT_EQ(c.scale, 1.0f);
}

TEST(VideoParam, APictureAboveTheInitialSizeRaisesTheFrameRateInstead) {
    const struct {
        uint32_t w, h, maxFps;
        int mode;
        uint32_t kbps;
        unsigned fps;
    } cases[] = {
        {480, 270, 30, 2, 650, 25},    // level 3 over 2: scale 1.33, fps 15 + 10
        {640, 360, 30, 1, 900, 30},    // level 4 over 3: scale 1.5, fps 20 + 10
        {480, 270, 30, 1, 12000, 30},  // level 6 over 2: scale 4
        {640, 360, 20, 1, 900, 20},    // raised, then capped by the push's frame rate
    };
    // Each case starts from a small initial picture and a bitrate whose band lies above it. The
    // scale stays 1, and the frame rate rises instead, capped by the push's maximum.
    for (const auto& c : cases) {
        auto p = chooser(c.w, c.h, c.maxFps, c.mode, 2);
        const Choice got = choose(*p, c.kbps, 40, 5000, c.w, c.h);
        EXPECT_EQ(got.fps, c.fps) << c.w << "x" << c.h << " at " << c.kbps;
        EXPECT_FLOAT_EQ(got.scale, 1.0f);
    }
}

TEST(VideoParam, SoftwareEncoderNeedsMoreBitsForTheSameChoice) {
    auto hw = chooser(640, 360, 20, 1, 2);
    auto sw = chooser(640, 360, 20, 1, 1);
    // 700 and 840 are the hardware and software table values for 640x360 at 20 fps, so both pick
    // the same frame rate and scale.
    const Choice a = choose(*hw, 700, 80, 5000, 640, 360);
    const Choice b = choose(*sw, 840, 80, 5000, 640, 360);
    EXPECT_EQ(a.fps, b.fps);
    EXPECT_EQ(a.scale, b.scale);
}

TEST(VideoParam, InvalidChoiceInputLeavesTheOutputs) {
    auto p = chooser(640, 360, 20, 1, 2);
    Choice c{77, 0.5f};
    testing::internal::CaptureStderr();
    // Zero bitrate, zero RTT and a null frame-rate pointer each leave the outputs unwritten and
    // record no level change.
    p->getResAndFps(0, 80, 1000, 640, 360, &c.fps, &c.scale);
    p->getResAndFps(500, 0, 1000, 640, 360, &c.fps, &c.scale);
    p->getResAndFps(500, 80, 1000, 640, 360, nullptr, &c.scale);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.fps, 77u);
    EXPECT_FLOAT_EQ(c.scale, 0.5f);
    // The message prints the frame-rate pointer, so only its start up to 0x is matched.
    EXPECT_NE(err.find("getResAndFps: invalid input! bitrate: 0, rtt: 80, frameRate: 0x"), std::string::npos) << err;
    EXPECT_EQ(p->lastLevelChangeTime(), 0u);
}

TEST(VideoParam, EveryLevelModeAndBitrateStaysInsideTheTables) {
    // Levels are signed: an initial level of 0, 1 or 2 has no level three below it.
    const struct {
        uint32_t w, h;
    } sizes[] = {{160, 90}, {224, 126}, {320, 180}, {480, 270}, {640, 360}, {960, 540}, {1280, 720}, {1920, 1080}};
    const uint32_t rates[] = {1, 50, 99, 100, 150, 250, 350, 450, 550, 700, 900, 1300, 2000, 3000, 9999, 10000, 50000};
    for (int mode = 1; mode <= 2; ++mode) {
        for (int encoder = 1; encoder <= 2; ++encoder) {
            for (const auto& s : sizes) {
                // 2 modes × 2 encoders × 8 sizes, each fed 3 rounds of 17 bitrates from 1 to 50000
                // kbit/s.
                auto p = chooser(s.w, s.h, 20, mode, encoder);
                uint32_t now = 1000;
                uint32_t w = s.w, h = s.h;
                for (int round = 0; round < 3; ++round) {
                    for (uint32_t kbps : rates) {
                        // 2500 ms between decisions is longer than the 2000 ms growth hold and
                        // shorter than the 4000 ms shrink hold.
                        now += 2500;
                        const Choice c = choose(*p, kbps, 60, now, w, h);
                        ASSERT_GT(c.scale, 0.0f);
                        ASSERT_LE(c.scale, 1.0f);
                        ASSERT_GE(c.fps, 13u);
                        ASSERT_LE(c.fps, 20u);
                        ASSERT_GE(p->currentLevel(), 0);
                        ASSERT_LT(p->currentLevel(), VideoParam::kLevelCount);
                        ASSERT_GE(p->currentLevel(), std::max(0, p->initLevel() - 2))
                            << "never more than two levels below the initial picture";
                        // & ~3u clears the low two bits, so the size fed to the next call is the
                        // scaled picture rounded down to a multiple of 4.
                        w = static_cast<uint32_t>(static_cast<float>(s.w) * c.scale) & ~3u;
                        h = static_cast<uint32_t>(static_cast<float>(s.h) * c.scale) & ~3u;
                    }
                }
            }
        }
    }
}

TEST(VideoParam, SmootherWeighsByTheGap) {
    VideoParam p;
    EXPECT_EQ(p.smoothBitrate(800, 1000), 800u);        // first value passes
    // x is the new value and p the previous result: (6 × 400 + 2 × 800) / 8 = 500, and at a 200 ms
    // gap (2 × 200 + 6 × 600) / 8 = 500. The longer the gap, the more the new value counts.
    EXPECT_EQ(p.smoothBitrate(400, 2001), 500u);        // gap 1001: (6x + 2p) / 8
    EXPECT_EQ(p.smoothBitrate(700, 2501), 600u);        // gap 500: (x + p) / 2
    EXPECT_EQ(p.smoothBitrate(200, 2701), 500u);        // gap 200: (2x + 6p) / 8
    EXPECT_EQ(p.smoothBitrate(1300, 2751), 600u);       // gap 50: (7p + x) / 8
}
