/*
 * Tests a video QoS controller that takes one sample per video write and answers whether to lower
 * or raise the bitrate, frame rate or picture size. Each sample carries socket figures, frame
 * bytes, write time and the clock. Also tested are a frame-skip detector and a reader of live
 * socket figures. Feeder keeps the clock and the running socket totals, so each test sets exact
 * figures per sample and can count samples. The tests follow the controller through its first
 * decision, pacing, floors, increases, levels, frame pacing, zero figures, closed and concurrently
 * closed handles, skip patterns and a real loopback connection.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "liveQos/qos/mem_video_qos.h"

namespace {

// One sample's answer: changed holds the call's return value, and width and height come back 0
// when the picture size is kept.
struct Decision {
    int changed = 0;
    unsigned width = 0, height = 0, fps = 0, bitrate = 0;
};

// Feeds a context one sample per call, as the engine does after every video write, with the
// connection figures and the clock under the test's control.
struct Feeder {
    MemVideoQosHandle ctx;
    // Milliseconds, as the test messages count them; step advances the clock before each call, so
    // no sample carries this starting value.
    uint32_t now = 100000;
    // sentBytes and retransmittedBytes are kept as running totals: step adds to the first and
    // tests add to the second, so each sample's delta shows only through the total's growth.
    MemVideoQosSockInfo info{.rtt = 100, .rto = 300, .retransmittedBytes = 0, .cwnd = 5000, .ssthresh = 40000,
                             .sentBytes = 0};

    // The defaults describe a fast, steady write: 10 ms per write, with 5000 bytes sent and framed
    // every 50 ms. A test changes only the figure it probes.
    Decision step(unsigned writeTime = 10, uint64_t sentDelta = 5000, uint32_t advance = 50, unsigned frameBytes = 5000) {
        now += advance;
        info.sentBytes += sentDelta;
        Decision d;
        d.changed = Mem_VideoQoSNeedChangeSample(ctx, info, frameBytes, writeTime, now, &d.width, &d.height, &d.fps,
                                                 &d.bitrate);
        return d;
    }

    // n samples that neither decrease nor (when the bitrate is at its ceiling) increase.
    void quiet(int n) {
        // An ASSERT inside a helper ends only quiet itself, not the calling test, so the message
        // names the failing sample index.
        for (int i = 0; i < n; ++i) ASSERT_EQ(step().changed, 0) << "sample " << i;
    }

    // Reads the stored bitrate back through the engine's own query, ignoring the size and
    // frame-rate outputs.
    unsigned bitrate() const {
        unsigned w, h, f, b;
        Mem_VideoGetQosChangeParam(ctx, &w, &h, &f, &b);
        return b;
    }
};

// 640x360 at 20 fps, hardware encoder, fluency mode: start bitrate min(700 × 1024, 1.3 × bitrate).
MemVideoQosHandle open360(unsigned bitrate) { return Mem_VideoQosOpen(640, 360, 20, bitrate, 2, 1, 1); }

}  // namespace

// Writes of 500 ms are slow enough to decrease, yet samples 1 to 29 give nothing. The 30th lowers
// 700000 to 525000 (75%) and 20 fps to 15, and the stored bitrate follows.
TEST(MemVideoQos, NoDecreaseBeforeThirtySamples) {
    Feeder f{open360(700000)};
    for (int i = 1; i < 30; ++i) ASSERT_EQ(f.step(500).changed, 0) << "sample " << i;
    const Decision d = f.step(500);
    EXPECT_EQ(d.changed, 1);
    EXPECT_EQ(d.width, 0u);  // the chooser keeps the size: only rates change
    EXPECT_EQ(d.height, 0u);
    EXPECT_EQ(d.fps, 15u);
    EXPECT_EQ(d.bitrate, 525000u);
    EXPECT_EQ(f.bitrate(), 525000u);
}

TEST(MemVideoQos, DecreaseCandidateFollowsTheEstimate) {
    // B = 1000000, RTT 100 ms: estimate = delivered × 20 + retransmitted × 1000 ÷ RTO × 2000 ÷ RTO.
    const struct {
        const char* name;
        unsigned writeTime;
        uint64_t sentDelta;
        uint64_t retransDelta;
        uint32_t cwnd, ssthresh;
        int changed;
        unsigned bitrate;
    } cases[] = {
        {"estimate above 88%", 150, 47500, 0, 5000, 40000, 1, 880000},
        {"estimate exactly 88%", 150, 44000, 0, 5000, 40000, 1, 880000},
        {"estimate between 75% and 88%", 150, 40000, 0, 5000, 40000, 1, 800000},
        {"estimate below 75%", 150, 25000, 0, 5000, 40000, 1, 750000},
        {"retransmission alone", 10, 60000, 15000, 5000, 40000, 1, 750000},
        {"window and threshold shrink", 10, 40000, 0, 3700, 30000, 1, 800000},
        {"window shrinks, threshold holds", 10, 40000, 0, 3700, 40000, 0, 0},
        {"retransmission within 10240 bytes", 10, 40000, 10240, 5000, 40000, 0, 0},
        {"write at 140 ms", 140, 40000, 0, 5000, 40000, 0, 0},
    };
    // Each case gets a fresh context and 29 quiet samples, so the probed sample is the 30th, the
    // first that may decrease.
    for (const auto& c : cases) {
        Feeder f{open360(1000000)};
        f.quiet(29);
        // Adding to the running total makes this sample's retransmitted delta exactly
        // retransDelta.
        f.info.retransmittedBytes += c.retransDelta;
        f.info.cwnd = c.cwnd;
        f.info.ssthresh = c.ssthresh;
        // With the rule above, 47500 × 20 = 950000 is cut to the 88% ceiling of 880000, 40000 × 20
        // = 800000 is taken as is, and 25000 × 20 = 500000 is raised to the 75% floor of 750000.
        // Fast writes decrease only when retransmission exceeds 10240 bytes or when window and
        // threshold shrink together. A 150 ms write triggers where 140 ms does not.
        const Decision d = f.step(c.writeTime, c.sentDelta);
        EXPECT_EQ(d.changed, c.changed) << c.name;
        if (c.changed) {
            EXPECT_EQ(d.bitrate, c.bitrate) << c.name;
        }
    }
}

TEST(MemVideoQos, DecreasesArePacedByTheLastChange) {
    Feeder f{open360(1000000)};
    f.quiet(29);
    // Trace: 1000000 falls to 750000; 900 ms later nothing; 1500 ms after the change 85% of 750000
    // = 637500; 1500 ms later nothing; after 3000 ms 75% of 637500 = 478125.
    EXPECT_EQ(f.step(150, 1000).bitrate, 750000u);
    EXPECT_EQ(f.step(150, 1000, 900).changed, 0) << "within 1001 ms of the change";
    Decision d = f.step(150, 1000, 600);
    EXPECT_EQ(d.changed, 1);
    EXPECT_EQ(d.bitrate, 637500u) << "85% within 2999 ms";
    EXPECT_EQ(f.step(150, 1000, 1500).changed, 0) << "two of the newest 15 were decreases, 1500 ms ago";
    d = f.step(150, 1000, 3000);
    EXPECT_EQ(d.changed, 1);
    EXPECT_EQ(d.bitrate, 478125u) << "75% after 2999 ms";
}

TEST(MemVideoQos, AdjustPercentGuardsAndFloorsTheDecrease) {
    // 20 older and 15 newer samples; the newest writes slowly with a low estimate (75% = 750000).
    const struct {
        uint32_t olderCwnd, newerCwnd, rtt;
        int changed;
        unsigned bitrate;
    } cases[] = {
        {10000, 11500, 100, 1, 910000},  // 115%: floor 91%
        {10000, 10500, 100, 1, 860000},  // 105%: floor 86%
        {10000, 9500, 100, 1, 810000},   // 95%: floor 81%
        {10000, 8000, 100, 1, 750000},   // 80%: no floor
        {0, 5000, 100, 1, 750000},       // no older window: percent 0, no floor
        {10000, 13000, 100, 0, 0},       // 130%: the window grows, the RTT is short
        {10000, 13000, 800, 1, 750000},  // 130% with a long RTT
        {20000, 21000, 100, 0, 0},       // the window already carries more than the bitrate needs
    };
    // The older window is held for 20 samples and the newer one for 14 more, so samples 30 to 34
    // must stay quiet under the new window. The 35th, a slow write, is the one judged.
    for (const auto& c : cases) {
        Feeder f{open360(1000000)};
        // Set before any sample, so every sample in the case carries this RTT, which matters for
        // the 800 ms case.
        f.info.rtt = c.rtt;
        f.info.cwnd = c.olderCwnd;
        f.quiet(20);
        f.info.cwnd = c.newerCwnd;
        f.quiet(14);
        const Decision d = f.step(150, 1000);
        EXPECT_EQ(d.changed, c.changed) << c.olderCwnd << " -> " << c.newerCwnd << " rtt " << c.rtt;
        if (c.changed) {
            EXPECT_EQ(d.bitrate, c.bitrate) << c.olderCwnd << " -> " << c.newerCwnd << " rtt " << c.rtt;
        }
    }
}

TEST(MemVideoQos, ADecreaseNeverGoesBelowTheMinimum) {
    Feeder f{open360(110000)};
    f.quiet(29);
    // 75% of 110000 would be 82500, so the decrease stops at the 100000 minimum; a second one 3000
    // ms later still reports a change at the same value.
    EXPECT_EQ(f.step(300, 100).bitrate, 100000u);
    const Decision d = f.step(300, 100, 3000);
    EXPECT_EQ(d.changed, 1);
    EXPECT_EQ(d.bitrate, 100000u);
}

TEST(MemVideoQos, IncreaseNeedsFiftyOneSamplesAndStopsAtTheStartBitrate) {
    // 500000 bit/s: start bitrate min(716800, 650000) = 650000.
    Feeder f{open360(500000)};
    // A short RTT, a wide window and 10000 bytes every 50 ms make the link look fast, so only the
    // increase path can act.
    f.info.rtt = 10;
    f.info.cwnd = 10000;
    for (int i = 1; i <= 50; ++i) ASSERT_EQ(f.step(10, 10000).changed, 0) << "sample " << i;
    // The 51st sample raises 500000 × 1.15 = 575000, lowers 20 fps to 15 and keeps the size.
    Decision d = f.step(10, 10000);
    ASSERT_EQ(d.changed, 1);
    EXPECT_EQ(d.bitrate, 575000u);  // 115%, below the measured throughput
    EXPECT_EQ(d.fps, 15u);
    EXPECT_EQ(d.width, 0u);

    std::vector<unsigned> increases;
    for (int i = 0; i < 400; ++i) {
        d = f.step(10, 10000);
        if (d.changed) increases.push_back(d.bitrate);
    }
    // The one later raise is 575000 × 1.15 = 661250; no sample after it raises again within the
    // 400.
    EXPECT_EQ(increases, std::vector<unsigned>{661250}) << "one more step reaches the start bitrate, then none";
}

TEST(MemVideoQos, IncreaseStepWhenThroughputIsBelowTheBitrate) {
    const struct {
        uint32_t olderCwnd, newerCwnd;
        int changed;
        unsigned bitrate;
    } cases[] = {
        {10000, 10000, 1, 510000},  // window steady (100%), wide: +2%
        {10000, 12000, 1, 545000},  // window growing (120%): +9%
        {10000, 10800, 1, 520000},  // 108%: +4%
        {4000, 4000, 0, 0},         // window too narrow: no step
    };
    for (const auto& c : cases) {
        Feeder f{open360(500000)};
        f.info.rtt = 10;
        f.info.cwnd = c.olderCwnd;
        // 36 + 14 + 1 = 51 samples, the number an increase needs. The step follows the window
        // ratio: 500000 × 1.02 = 510000, × 1.09 = 545000, × 1.04 = 520000.
        for (int i = 0; i < 36; ++i) ASSERT_EQ(f.step(10, 2000).changed, 0);
        f.info.cwnd = c.newerCwnd;
        for (int i = 0; i < 14; ++i) ASSERT_EQ(f.step(10, 2000).changed, 0);
        const Decision d = f.step(10, 2000);
        EXPECT_EQ(d.changed, c.changed) << c.olderCwnd << " -> " << c.newerCwnd;
        if (c.changed) {
            EXPECT_EQ(d.bitrate, c.bitrate) << c.olderCwnd << " -> " << c.newerCwnd;
        }
    }
}

TEST(MemVideoQos, ALowerLevelResizesThePictureAndLowersTheLevel) {
    Feeder f{Mem_VideoQosOpen(1280, 720, 20, 1400000, 2, 1, 1)};
    f.quiet(29);
    EXPECT_EQ(Mem_VideoQosGetLvl(f.ctx), 1u);
    // Three 75% decreases 4500 ms apart give 1400000 → 1050000 → 787500 → 590625; only the third
    // brings a new size, 960x540 at 15 fps.
    Decision d = f.step(150, 1000);
    EXPECT_EQ(d.bitrate, 1050000u);
    EXPECT_EQ(d.width, 0u);
    d = f.step(150, 1000, 4500);
    EXPECT_EQ(d.bitrate, 787500u);
    EXPECT_EQ(d.width, 0u);
    d = f.step(150, 1000, 4500);
    EXPECT_EQ(d.changed, 1);
    EXPECT_EQ(d.bitrate, 590625u);
    EXPECT_EQ(d.width, 960u);
    EXPECT_EQ(d.height, 540u);
    EXPECT_EQ(d.fps, 15u);

    unsigned w, h, fps, b;
    // The stored parameters match what the third decision reported.
    Mem_VideoGetQosChangeParam(f.ctx, &w, &h, &fps, &b);
    EXPECT_EQ(w, 960u);
    EXPECT_EQ(h, 540u);
    EXPECT_EQ(fps, 15u);
    EXPECT_EQ(b, 590625u);
    // Smaller than the start size and between a third and a half of the start bitrate.
    EXPECT_EQ(Mem_VideoQosGetLvl(f.ctx), 2u);
    // 590625 bit/s at 15 fps is 4921 bytes a frame; frames over 135% of that are paced.
    EXPECT_EQ(Mem_VideoQosGetDelayTime(f.ctx, 6643), 0u);
    EXPECT_EQ(Mem_VideoQosGetDelayTime(f.ctx, 6644), 20u);
}

TEST(MemVideoQos, LevelAtTheStartSize) {
    // 400000 bit/s: start bitrate min(716800, 520000) = 520000.
    Feeder f{open360(400000)};
    EXPECT_EQ(Mem_VideoQosGetLvl(f.ctx), 1u);
    f.quiet(29);
    Decision d = f.step(150, 1000);
    // 75% of 400000 is 300000, and the level is still 1.
    ASSERT_EQ(d.bitrate, 300000u);
    EXPECT_EQ(Mem_VideoQosGetLvl(f.ctx), 1u);
    // 85% within 2999 ms; the chooser holds the smaller picture back for 4000 ms.
    d = f.step(150, 1000, 1500);
    // 255000 is 85% of 300000 and lies below 260000, half the 520000 start bitrate.
    ASSERT_EQ(d.bitrate, 255000u);
    ASSERT_EQ(d.width, 0u);
    EXPECT_EQ(Mem_VideoQosGetLvl(f.ctx), 2u) << "at most half the start bitrate";
}

TEST(MemVideoQos, ZeroRoundTripAndTimeoutFiguresStayDefined) {
    const struct {
        uint32_t rtt, rto;
    } cases[] = {{0, 0}, {0, 300}, {100, 0}};
    // Each pair puts a zero in a figure the estimate divides by. The test checks only that the
    // decision and the later bitrate stay within bounds, not exact values.
    for (const auto& c : cases) {
        Feeder f{open360(1000000)};
        f.info.rtt = c.rtt;
        f.info.rto = c.rto;
        f.quiet(29);
        // 20000 retransmitted bytes exceeds the 10240 threshold seen above, so this sample must
        // decrease.
        f.info.retransmittedBytes += 20000;
        const Decision d = f.step(150, 5000);
        EXPECT_EQ(d.changed, 1) << c.rtt << "/" << c.rto;
        EXPECT_GE(d.bitrate, 100000u);
        EXPECT_LE(d.bitrate, 880000u);
        // Enough samples for the percent and the RTT mean, still with zero figures.
        for (int i = 0; i < 60; ++i) f.step(150, 5000, 1100);
        EXPECT_GE(f.bitrate(), 100000u);
    }
}

TEST(MemVideoQos, SamplesInOneMillisecondNeitherFaultNorIncrease) {
    Feeder f{open360(500000)};
    f.info.rtt = 0;
    f.info.cwnd = 10000;
    // Zero advance and zero write time put all 80 samples in one millisecond; none may raise the
    // bitrate, though the RTT is 0 and the window wide.
    for (int i = 0; i < 80; ++i) EXPECT_EQ(f.step(0, 100, 0).changed, 0);
    // Even a 1000000-byte frame gets a delay of 20 here.
    EXPECT_EQ(Mem_VideoQosGetDelayTime(f.ctx, 1000000), 20u);
}

TEST(MemVideoQos, NullAndClosedContextsAreNeutral) {
    // Handles left as declared act as absent ones. Every query answers its neutral value (no
    // change, no delay, level 4, no skip), and close accepts them.
    MemVideoQosHandle none;
    MemVideoDetectHandle noDetector;
    MemVideoQosSockInfo info;
    unsigned w = 9, h = 9, fps = 9, b = 9;
    EXPECT_EQ(Mem_VideoQoSNeedChangeX(none, 0, 100, 10, &w, &h, &fps, &b), 0);
    EXPECT_EQ(Mem_VideoQoSNeedChangeSample(none, info, 100, 10, 1, &w, &h, &fps, &b), 0);
    EXPECT_EQ(Mem_VideoQosGetDelayTime(none, 100000), 0u);
    EXPECT_EQ(Mem_VideoQosGetLvl(none), 4u);
    EXPECT_EQ(Mem_VideoDetectNeedSkip(noDetector, 0), 0);
    Mem_VideoQosClose(none);
    Mem_VideoDetectClose(noDetector);

    Feeder f{open360(1000000)};
    f.quiet(29);
    // Copying the handle gives a second holder of the same context. Closing through f.ctx empties
    // that handle, and other then gets only neutral answers.
    MemVideoQosHandle other = f.ctx;  // a second holder, as another thread would have
    Mem_VideoQosClose(f.ctx);
    EXPECT_EQ(f.ctx, nullptr);
    EXPECT_EQ(Mem_VideoQoSNeedChangeSample(other, info, 100, 500, 200000, &w, &h, &fps, &b), 0);
    // The closed context leaves the outputs untouched, so w keeps its 9.
    EXPECT_EQ(w, 9u);
    EXPECT_EQ(Mem_VideoQosGetDelayTime(other, 1000000), 0u);
    EXPECT_EQ(Mem_VideoQosGetLvl(other), 4u);
    Mem_VideoGetQosChangeParam(other, &w, &h, &fps, &b);
    EXPECT_EQ(b, 0u);
    // Closing through the second holder as well is accepted.
    Mem_VideoQosClose(other);

    auto det = Mem_VideoDetectOpen();
    auto detCopy = det;
    Mem_VideoDetectClose(det);
    // A closed detector answers 0 even for target 0, which drops every frame while the detector is
    // open.
    EXPECT_EQ(Mem_VideoDetectNeedSkipAt(detCopy, 0, 5000), 0) << "a closed detector keeps every frame";
}

TEST(MemVideoQos, CloseRacingUseIsSafe) {
    // Each of twenty rounds runs three workers on their own queues against one context and one
    // detector. The main thread waits for three start signals, closes both and waits for the
    // group. The send and encode workers stop only once they see the close and count themselves,
    // so the counter must reach 2. The statistics worker only spins until level 4.
    for (int round = 0; round < 20; ++round) {
        MemVideoQosHandle ctx = open360(1000000);
        MemVideoDetectHandle det = Mem_VideoDetectOpen();
        auto group = dispatch_group_create();
        auto started = dispatch_semaphore_create(0);
        std::atomic<int> neutralAfterClose{0};

        // The send queue (decision, delay), the statistics timer (level), the encode queue (skip).
        auto send = dispatch_queue_create("com.zembrix.test.send");
        auto stats = dispatch_queue_create("com.zembrix.test.stats");
        auto encode = dispatch_queue_create("com.zembrix.test.encode");
        // The lambda holds its own copy of the handle, so the main thread's close does not null
        // it; the worker learns of the close only through level 4.
        dispatch_group_async(group, send, [ctx, started, &neutralAfterClose] {
            Feeder f{ctx};
            dispatch_semaphore_signal(started);
            for (int i = 0;; ++i) {
                // Every third write takes 300 ms and samples come 400 ms apart, so the context can
                // still be deciding while the close runs.
                const Decision d = f.step(i % 3 == 0 ? 300 : 10, 3000, 400);
                Mem_VideoQosGetDelayTime(ctx, 50000);
                if (Mem_VideoQosGetLvl(ctx) == 4) {
                    // After the close, a slow sample must report no change, and even a 2^30-byte
                    // frame must get no delay.
                    if (f.step(500).changed == 0 && Mem_VideoQosGetDelayTime(ctx, 1u << 30) == 0) ++neutralAfterClose;
                    return;
                }
                (void)d;
            }
        });
        dispatch_group_async(group, stats, [ctx, started] {
            dispatch_semaphore_signal(started);
            while (Mem_VideoQosGetLvl(ctx) != 4) {
            }
        });
        dispatch_group_async(group, encode, [det, started, &neutralAfterClose] {
            dispatch_semaphore_signal(started);
            uint32_t now = 1000;
            for (;;) {
                now += 33;
                if (Mem_VideoDetectNeedSkipAt(det, 0, now) == 0) {  // target 0 drops every frame while open
                    ++neutralAfterClose;
                    return;
                }
            }
        });
        for (int i = 0; i < 3; ++i) {
            // Closing before all three workers have started would let one begin on a closed handle
            // and miss the interleaving under test.
            ASSERT_EQ(dispatch_semaphore_wait(started, dispatch_time(DISPATCH_TIME_NOW, 5'000'000'000)), 0);
        }
        Mem_VideoQosClose(ctx);
        Mem_VideoDetectClose(det);
        // A worker that never saw the close would hang, failing the round here on the timeout
        // instead of blocking the suite.
        ASSERT_EQ(dispatch_group_wait(group, dispatch_time(DISPATCH_TIME_NOW, 10'000'000'000)), 0);
        EXPECT_EQ(neutralAfterClose.load(), 2);
    }
}

TEST(MemVideoQos, SkipDetectorThinsToTheTargetRate) {
    // Frames at 30 fps (or 25); after the first measured second the detector drops input − target a second.
    const struct {
        int input;
        unsigned target;
        int dropsPerSecond;
    } cases[] = {{30, 20, 10}, {30, 10, 20}, {30, 15, 15}, {30, 25, 5}, {25, 20, 5}, {30, 30, 0}, {30, 40, 0}, {30, 0, 30}};
    // Frame i is stamped base + i × 1000 / input ms with integer division: at 30 fps that is
    // 50000, 50033, 50066, 50100. input × 4 + 1 frames cover four seconds after frame 0.
    for (const auto& c : cases) {
        auto det = Mem_VideoDetectOpen();
        const uint32_t base = 50000;
        std::vector<int> drops;
        for (int i = 0; i <= c.input * 4; ++i) {
            const uint32_t t = base + static_cast<uint32_t>(i * 1000 / c.input);
            drops.push_back(Mem_VideoDetectNeedSkipAt(det, c.target, t));
        }
        // Until the first second has been measured the rate is nearly nothing: every frame is
        // kept unless the target is 0.
        int firstSecond = 0;
        // Frame 0 is left out; frames 1 to input − 1 make up the first second.
        for (int i = 1; i < c.input; ++i) firstSecond += drops[static_cast<size_t>(i)];
        EXPECT_EQ(firstSecond, c.target == 0 ? c.input - 1 : 0) << c.input << " -> " << c.target;
        for (int second = 1; second < 4; ++second) {
            int n = 0;
            // Second s takes frames s × input + 1 to (s + 1) × input, and one drop either way is
            // allowed.
            for (int i = second * c.input + 1; i <= (second + 1) * c.input; ++i) n += drops[static_cast<size_t>(i)];
            EXPECT_NEAR(n, c.dropsPerSecond, 1) << c.input << " -> " << c.target << ", second " << second;
        }
    }
}

TEST(MemVideoQos, SkipPatternsOneInThreeAndTwoInThree) {
    auto run = [](unsigned target) {
        auto det = Mem_VideoDetectOpen();
        std::string pattern;
        for (int i = 0; i <= 30 + 12; ++i) {
            // Frames 31 to 42 of the same 30 fps stamps are recorded, x for a drop and . for a
            // kept frame.
            const int drop = Mem_VideoDetectNeedSkipAt(det, target, 50000 + static_cast<uint32_t>(i * 1000 / 30));
            if (i > 30) pattern += drop ? 'x' : '.';
        }
        return pattern;
    };
    // The rate is known from frame 30 on, which already counts as the first of a run.
    EXPECT_EQ(run(20), "..x..x..x..x");
    EXPECT_EQ(run(10), "x.xx.xx.xx.x");
}

namespace {

// Owns one descriptor and closes it on destruction, with -1 meaning none; copying is deleted so
// two objects never close the same number.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

TEST(MemVideoQos, ReadsTheFiguresOfARealConnection) {
    Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_GE(listener.get(), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The zeroed address leaves port 0, so the kernel picks one, which getsockname reads back
    // before the client connects.
    addr.sin_addr.s_addr = inet_addr("127.0.0.1");
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    Fd client(::socket(AF_INET, SOCK_STREAM, 0));
    // connect completes before accept because the listener queues the connection.
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    Fd server(::accept(listener.get(), nullptr, nullptr));
    ASSERT_GE(server.get(), 0);

    const std::vector<char> payload(64 * 1024, 'v');
    size_t written = 0;
    while (written < payload.size()) {
        // MSG_NOSIGNAL turns a broken connection into an error return instead of SIGPIPE, and the
        // loop covers short writes.
        const ssize_t n = ::send(client.get(), payload.data() + written, payload.size() - written, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        written += static_cast<size_t>(n);
    }
    std::vector<char> sink(payload.size());
    size_t received = 0;
    // Reading all 64 KiB on the server means they were delivered before the figures are read, so
    // sentBytes can be checked against the payload size.
    while (received < payload.size()) {
        const ssize_t n = ::recv(server.get(), sink.data() + received, sink.size() - received, 0);
        ASSERT_GT(n, 0);
        received += static_cast<size_t>(n);
    }

    MemVideoQosSockInfo info;
    ASSERT_TRUE(Mem_VideoQosReadSockInfo(client.get(), &info));
    EXPECT_GE(info.sentBytes, payload.size());
    EXPECT_GT(info.cwnd, 0u);
    EXPECT_GE(info.rto, 200u);  // the kernel's minimum time-out
    // A bad descriptor and a descriptor that is not a socket both fail.
    EXPECT_FALSE(Mem_VideoQosReadSockInfo(-1, &info));
    int notSocket[2];
    ASSERT_EQ(::pipe(notSocket), 0);
    Fd r(notSocket[0]), w(notSocket[1]);
    EXPECT_FALSE(Mem_VideoQosReadSockInfo(r.get(), &info));

    auto ctx = open360(700000);
    unsigned ow = 0, oh = 0, of = 0, ob = 0;
    // NeedChangeX reads the figures from the descriptor itself. Three samples are far short of the
    // 30 any decrease needs, so each returns 0, including the one with -1.
    EXPECT_EQ(Mem_VideoQoSNeedChangeX(ctx, client.get(), 5000, 10, &ow, &oh, &of, &ob), 0);
    EXPECT_EQ(Mem_VideoQoSNeedChangeX(ctx, client.get(), 5000, 10, &ow, &oh, &of, &ob), 0);
    EXPECT_EQ(Mem_VideoQoSNeedChangeX(ctx, -1, 5000, 500, &ow, &oh, &of, &ob), 0);
    Mem_VideoQosClose(ctx);
}
