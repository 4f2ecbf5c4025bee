// Stamping PCM by its samples: blocks of any size arriving with jitter give frames whose stamps
// advance by one frame's duration; lost samples move the anchor forward once; stamps that ran ahead
// of the capture clock catch up with it a millisecond a frame; nothing makes a stamp decrease.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "TRVCoder/TRVAudioFrameClock.h"

namespace {

constexpr size_t kFrameBytes = 2048;       // 1024 mono samples
constexpr int64_t kBytesPerSecond = 88200;  // 44.1 kHz, 16-bit mono

struct Stamped {
    std::vector<uint64_t> stamps;
    std::vector<uint8_t> bytes;
};

// Feeds `blocks` (sizes in bytes) of a counting byte pattern; `arrival(i, endMs)` gives the arrival
// of block i whose last sample is due `endMs` after the first block's.
template <typename Arrival>
Stamped feed(TRVAudioFrameClock& clock, const std::vector<size_t>& blocks, Arrival arrival) {
    Stamped out;
    int64_t fed = 0;
    uint8_t next = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        std::vector<uint8_t> block(blocks[i]);
        for (auto& b : block) b = next++;
        fed += static_cast<int64_t>(blocks[i]);
        const int64_t endMs = fed * 1000 / kBytesPerSecond;
        clock.push(block.data(), block.size(), arrival(i, endMs), [&](const uint8_t* pcm, size_t length, uint64_t ts) {
            EXPECT_EQ(length, kFrameBytes);
            out.stamps.push_back(ts);
            out.bytes.insert(out.bytes.end(), pcm, pcm + length);
        });
    }
    return out;
}

std::vector<size_t> irregularBlocks(size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> samples(100, 4800);  // 2 ms to 109 ms
    std::vector<size_t> blocks;
    for (size_t i = 0; i < count; ++i) blocks.push_back(2 * static_cast<size_t>(samples(random)));
    return blocks;
}

// Deltas outside lowMs..highMs (a 23.2 ms frame's 23..24 by default), as (index, delta).
std::vector<std::pair<size_t, int64_t>> offBeat(const std::vector<uint64_t>& stamps, int64_t lowMs = 23,
                                                int64_t highMs = 24) {
    std::vector<std::pair<size_t, int64_t>> off;
    for (size_t i = 1; i < stamps.size(); ++i) {
        const auto delta = static_cast<int64_t>(stamps[i] - stamps[i - 1]);
        if (stamps[i] < stamps[i - 1] || delta < lowMs || delta > highMs) off.emplace_back(i, delta);
    }
    return off;
}

TEST(AudioFrameClock, FramesAdvanceByTheirDurationWhateverTheBlocksAndTheirJitter) {
    struct Case {
        const char* what;
        int64_t maxLateMs;  // each arrival is up to this late; bursts make it up
        bool stalls;        // every 50th block arrives 480 ms late, the next ones back to back
    };
    const Case cases[] = {
        {"on time", 0, false},
        {"scheduling jitter up to 45 ms", 45, false},
        {"stalls of half a second", 45, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TRVAudioFrameClock clock(kFrameBytes, kBytesPerSecond);
        const auto blocks = irregularBlocks(600, 7);
        std::mt19937 random(3);
        std::uniform_int_distribution<int64_t> late(0, c.maxLateMs);
        int64_t lastArrival = 0;
        int64_t firstArrival = -1;
        const auto out = feed(clock, blocks, [&](size_t i, int64_t endMs) {
            int64_t at = 5000 + endMs + late(random);
            if (c.stalls && i % 50 == 49) at += 480;
            // A thread that stalled delivers what piled up afterwards, in order.
            at = std::max(at, lastArrival);
            lastArrival = at;
            if (firstArrival < 0) firstArrival = at;
            return at;
        });
        ASSERT_GT(out.stamps.size(), 1000u);
        EXPECT_EQ(static_cast<int64_t>(out.stamps.front()), firstArrival);
        EXPECT_TRUE(offBeat(out.stamps).empty()) << offBeat(out.stamps).size() << " deltas off, first at "
                                                  << offBeat(out.stamps).front().first;
        EXPECT_EQ(clock.reanchors(), 0);
        EXPECT_GE(clock.lagLowMs(), -c.maxLateMs - 1) << "the first block came late by at most the jitter";
        EXPECT_LE(clock.lagHighMs(), 1) << "the bursts that make the stalls up are not a lag";
        // The frames are the blocks' bytes, in order, cut at frame boundaries.
        size_t firstWrong = 0;
        while (firstWrong < out.bytes.size() && out.bytes[firstWrong] == static_cast<uint8_t>(firstWrong)) ++firstWrong;
        EXPECT_EQ(firstWrong, out.bytes.size());
    }
}

TEST(AudioFrameClock, LostSamplesMoveTheAnchorForwardOnce) {
    struct Case {
        const char* what;
        size_t fromBlock;  // the first block that comes late by the loss
        int64_t lostMs;
        bool atOnce;  // moved at the first late block rather than after a window
    };
    const Case cases[] = {
        {"a 200 ms overrun", 300, 200, false},
        {"a capture restart after 3 s", 300, 3000, true},
        {"a first block 200 ms early, from a burst at the start", 1, 200, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TRVAudioFrameClock clock(kFrameBytes, kBytesPerSecond);
        const std::vector<size_t> blocks(600, 882);  // 10 ms blocks, 6 s
        std::mt19937 random(5);
        std::uniform_int_distribution<int64_t> late(0, 20);
        const auto out = feed(clock, blocks, [&](size_t i, int64_t endMs) {
            return endMs + late(random) + (i >= c.fromBlock ? c.lostMs : 0);
        });
        ASSERT_EQ(clock.reanchors(), 1);
        EXPECT_EQ(clock.catchUps(), 0);
        EXPECT_NEAR(clock.lastReanchorMs(), c.lostMs, 20);
        const auto off = offBeat(out.stamps);
        ASSERT_EQ(off.size(), 1u);
        EXPECT_NEAR(off[0].second, 23 + clock.lastReanchorMs(), 1) << "moved by the lateness it saw";
        // Moved within a window or two of the loss (the frame completed by block 300), or at once.
        const size_t lossFrame = c.fromBlock * 882 / kFrameBytes;
        EXPECT_GE(off[0].first, lossFrame);
        EXPECT_LE(off[0].first, c.atOnce ? lossFrame + 1 : lossFrame + 2 * 1000 / 23 + 1);
        // From then on the stamps follow the arrivals again.
        const auto nominalLast = static_cast<int64_t>(out.stamps.front()) +
                                 static_cast<int64_t>(out.stamps.size() - 1) * 1024 * 1000 / 44100;
        EXPECT_NEAR(static_cast<int64_t>(out.stamps.back()) - nominalLast, c.lostMs, 21);
    }
}

TEST(AudioFrameClock, StampsAheadOfTheCaptureClockCatchUpAMillisecondAFrame) {
    constexpr int64_t kBlockMs = 10;
    constexpr double kFrameMs = 1024 * 1000.0 / 44100;
    struct Case {
        const char* what;
        size_t frameBytes;     // 0: blocks pass whole
        int64_t firstLateMs;   // the anchoring block's lateness; the others come with 0..20 ms of jitter
        size_t gapFromBlock;   // 0: no gap
        int64_t gapMs;
        int64_t reanchors;
        int64_t catchUpMs;     // 0: no catch-up
        int64_t lagMs;         // the settled lag figures
    };
    const Case cases[] = {
        {"a first block 254 ms late", kFrameBytes, 254, 0, 0, 0, 254, 0},
        {"a first block 254 ms late, blocks passed whole", 0, 254, 0, 0, 0, 254, 0},
        {"a capture restart during the catch-up", kFrameBytes, 254, 300, 3000, 1, 254, 0},
        {"a first block late within the tolerance", kFrameBytes, 30, 0, 0, 0, 0, -30},
        {"a first block 70 ms late, the jitter bringing some blocks within the tolerance", kFrameBytes, 70, 0, 0, 0, 0,
         -70},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TRVAudioFrameClock clock(c.frameBytes, kBytesPerSecond);
        const std::vector<size_t> blocks(2000, 882);  // 10 ms blocks, 20 s
        std::mt19937 random(5);
        std::uniform_int_distribution<int64_t> late(0, 20);
        std::vector<uint64_t> stamps;
        int64_t fed = 0;
        const std::vector<uint8_t> block(882, 0);
        for (size_t i = 0; i < blocks.size(); ++i) {
            fed += static_cast<int64_t>(blocks[i]);
            const int64_t endMs = fed * 1000 / kBytesPerSecond;
            const int64_t arrival = endMs + (i == 0 ? c.firstLateMs : late(random)) +
                                    (c.gapFromBlock > 0 && i >= c.gapFromBlock ? c.gapMs : 0);
            clock.push(block.data(), block.size(), arrival,
                       [&](const uint8_t*, size_t, uint64_t ts) { stamps.push_back(ts); });
        }
        const double unitMs = c.frameBytes > 0 ? kFrameMs : kBlockMs;
        ASSERT_GT(stamps.size(), static_cast<size_t>(19000 / unitMs));

        EXPECT_EQ(clock.reanchors(), c.reanchors);
        EXPECT_EQ(clock.catchUps(), c.catchUpMs > 0 ? 1 : 0);
        if (c.catchUpMs > 0) {
            EXPECT_NEAR(clock.lastCatchUpMs(), c.catchUpMs, 2);
        }
        // Each step shortened by a millisecond at most, none falling: 22..24 for AAC frames.
        const int64_t unitLow = static_cast<int64_t>(unitMs);
        const auto off = offBeat(stamps, unitLow - (c.catchUpMs > 0 ? 1 : 0), unitLow + (c.frameBytes > 0 ? 1 : 0));
        EXPECT_EQ(static_cast<int64_t>(off.size()), c.reanchors)
            << off.size() << " deltas off, first " << (off.empty() ? 0 : off.front().second) << " at "
            << (off.empty() ? 0 : off.front().first);
        // From 10 s on, the stamps are those of blocks that came on time (the first ends at 10 ms),
        // save what the tolerance left and what the capture lost (a gap moves the anchor at once, by
        // the lateness of the block after it, its jitter included).
        const auto settledMs = static_cast<double>(kBlockMs + (c.catchUpMs > 0 ? 0 : c.firstLateMs) + c.gapMs);
        for (auto k = static_cast<size_t>(10000 / unitMs); k < stamps.size(); ++k) {
            const double offsetMs = static_cast<double>(stamps[k]) - static_cast<double>(k) * unitMs;
            ASSERT_GE(offsetMs, settledMs - 2.5) << "stamp " << k;
            ASSERT_LE(offsetMs, settledMs + 2.5 + (c.gapMs > 0 ? 20 : 0)) << "stamp " << k;
        }
        // The figures describe the settled push, not the windows watched while the anchor moved.
        EXPECT_GE(clock.lagLowMs(), c.lagMs - 2 - (c.gapMs > 0 ? 20 : 0));
        EXPECT_LE(clock.lagHighMs(), c.lagMs + 5);
    }
}

TEST(AudioFrameClock, SamplesFasterThanTheClockNeverMoveTheStampsBack) {
    TRVAudioFrameClock clock(kFrameBytes, kBytesPerSecond);
    // A device 3% fast, and a first block that came late: every later block is early, more so
    // as the push goes on; the stamps catch up again and again, never falling.
    const std::vector<size_t> blocks(3000, 2 * 480);
    const auto out = feed(clock, blocks, [](size_t i, int64_t endMs) { return i == 0 ? 300 : endMs * 97 / 100; });
    EXPECT_TRUE(offBeat(out.stamps, 22, 24).empty());
    EXPECT_EQ(clock.reanchors(), 0);
    EXPECT_GE(clock.catchUps(), 2);
    EXPECT_GT(clock.lagLowMs(), -150) << "left 3% behind, it would run 900 ms ahead of the clock by the end";
    EXPECT_LE(clock.lagHighMs(), 1);
}

TEST(AudioFrameClock, ResetAnchorsTheNextPushAtItsFirstBlockAndDropsTheCarriedBytes) {
    TRVAudioFrameClock clock(kFrameBytes, kBytesPerSecond);
    std::vector<uint64_t> stamps;
    auto keep = [&](const uint8_t*, size_t, uint64_t ts) { stamps.push_back(ts); };
    const std::vector<uint8_t> block(3000, 1);
    clock.push(block.data(), block.size(), 100, keep);
    ASSERT_EQ(stamps, std::vector<uint64_t>{100});
    clock.reset();
    stamps.clear();
    clock.push(block.data(), block.size(), 40, keep);
    clock.push(block.data(), 1096, 60, keep);  // with the 952 bytes carried over: one frame
    EXPECT_EQ(stamps, (std::vector<uint64_t>{40, 63}));

    // Without a frame size the blocks pass whole, stamped by the samples before them.
    TRVAudioFrameClock whole(0, kBytesPerSecond);
    stamps.clear();
    whole.push(block.data(), 882, 10, keep);
    whole.push(block.data(), 441 * 2 * 3, 13, keep);
    whole.push(block.data(), 882, 40, keep);
    EXPECT_EQ(stamps, (std::vector<uint64_t>{10, 20, 50}));
}

}  // namespace
