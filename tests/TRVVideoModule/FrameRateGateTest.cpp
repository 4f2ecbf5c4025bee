#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Video/VideoModule/TRVVideoModule/TRVFrameRateGate.h"

namespace {

CMTime at(double seconds) { return CMTimeMake(static_cast<int64_t>(std::llround(seconds * 90000)), 90000); }

}  // namespace

TEST(TRVFrameRateGate, AdmitsAtMostTheRateEvenlyWhateverTheSourcePace) {
    struct Case {
        double sourceFps;
        uint32_t fps;
        double jitter;  // each time moved by up to this many seconds, alternating sign
        int expected;   // admitted in 10 s
    };
    const std::vector<Case> cases = {
        {30, 20, 0, 200},       // a third dropped, evenly
        {20.7, 20, 0, 200},     // a camera a little fast: the surplus goes
        {20, 20, 0.008, 200},   // the very rate with jitter: nothing lost
        {15, 20, 0, 150},       // slower than the rate: nothing lost
        {60, 30, 0.002, 300},
    };
    for (const auto& c : cases) {
        TRVFrameRateGate gate;
        int admitted = 0;
        double last = -1;
        double closest = 1;
        const int frames = static_cast<int>(std::lround(10 * c.sourceFps));
        for (int i = 0; i < frames; ++i) {
            const double t = i / c.sourceFps + ((i % 2) ? c.jitter : -c.jitter) + 1.0;
            if (!gate.admit(at(t), c.fps)) continue;
            ++admitted;
            if (last >= 0) closest = std::min(closest, t - last);
            last = t;
        }
        EXPECT_NEAR(admitted, c.expected, 1) << c.sourceFps << " fps into " << c.fps;
        EXPECT_GT(closest, 0.6 / c.fps - 2 * c.jitter) << c.sourceFps << " fps into " << c.fps;
    }
}

TEST(TRVFrameRateGate, RateZeroUntimedFramesAndJumpsAreLetThrough) {
    TRVFrameRateGate gate;
    EXPECT_TRUE(gate.admit(at(1.0), 0));
    EXPECT_TRUE(gate.admit(at(1.001), 0));
    EXPECT_TRUE(gate.admit(at(2.0), 20));
    EXPECT_FALSE(gate.admit(at(2.01), 20));
    EXPECT_TRUE(gate.admit(kCMTimeInvalid, 20));
    // A new source starting over at zero, and one far ahead, start the slots afresh.
    EXPECT_TRUE(gate.admit(at(0.0), 20));
    EXPECT_FALSE(gate.admit(at(0.02), 20));
    EXPECT_TRUE(gate.admit(at(100.0), 20));
    // A change of rate takes effect at once.
    EXPECT_TRUE(gate.admit(at(100.04), 30));
}
