// The CPU kernels' band split: every row worked once, and a second pass over a band only after
// the first pass has made every row it reads.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVCPUFilter/TRVCPUFilterKernels.h"

TEST(TRVCPUFilterBands, ASecondPassStartsOnlyOnRowsItReadsMadeByTheFirst) {
    struct Case {
        int rows, width, reach;
    };
    // Many bands with a short reach, a reach of several bands, none, and a frame too small to split.
    for (const Case c : {Case{1000, 1000, 8}, Case{60, 5000, 40}, Case{301, 700, 0}, Case{100, 100, 8}}) {
        std::vector<std::atomic<int>> first(static_cast<size_t>(c.rows)), second(static_cast<size_t>(c.rows));
        std::atomic<int> early{0};
        TRVCPUParallelRowsThen(
            c.rows, c.width, c.reach,
            [&](int y0, int y1) {
                for (int y = y0; y < y1; ++y) first[static_cast<size_t>(y)].fetch_add(1);
            },
            [&](int y0, int y1) {
                for (int y = std::max(0, y0 - c.reach); y < std::min(c.rows, y1 + c.reach); ++y) {
                    if (first[static_cast<size_t>(y)].load() != 1) early.fetch_add(1);
                }
                for (int y = y0; y < y1; ++y) second[static_cast<size_t>(y)].fetch_add(1);
            });
        const auto where = ::testing::Message() << c.rows << " rows of " << c.width << ", reach " << c.reach;
        EXPECT_EQ(early.load(), 0) << where;
        for (int y = 0; y < c.rows; ++y) {
            ASSERT_EQ(first[static_cast<size_t>(y)].load(), 1) << where << ", row " << y;
            ASSERT_EQ(second[static_cast<size_t>(y)].load(), 1) << where << ", row " << y;
        }
    }
}
