/*
 * Tests TRVAVBaseTimer, a shared clock that turns video and audio capture readings into stamps
 * measured from one origin. After startLiving, the first capture of either medium sets the origin
 * and is stamped 0. Later captures are stamped reading minus origin, clamped at 0. stopLiving
 * resets the origin and the last stamp to 0. The fixture destroys the singleton before and after
 * each test, so no origin carries over between tests.
 */
#include "TRVCoder/TRVAVBaseTimer.h"

#include <gtest/gtest.h>

#include <vector>

#include "Platform/Dispatch/Dispatch.h"

namespace {

class TRVAVBaseTimerTest : public ::testing::Test {
protected:
    void SetUp() override { TRVAVBaseTimer::destoryInstance(); }
    void TearDown() override { TRVAVBaseTimer::destoryInstance(); }
};

}  // namespace

TEST_F(TRVAVBaseTimerTest, BothMediaShareTheOriginOfTheFirstCapture) {
    struct Case {
        const char* first;
        int64_t base;
    } cases[] = {{"video", 1000}, {"audio", 5000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        auto timer = TRVAVBaseTimer::shareInstance();
        timer->startLiving();
        const bool videoFirst = std::string(c.first) == "video";
        EXPECT_EQ(videoFirst ? timer->videoCapture(c.base) : timer->audioCapture(c.base), 0);
        EXPECT_EQ(timer->queryBaseTime(), c.base);
        // Same reading, either medium: same stamp.
        EXPECT_EQ(timer->videoCapture(c.base + 40), 40);
        EXPECT_EQ(timer->audioCapture(c.base + 40), 40);
        EXPECT_EQ(timer->queryLastCaptureTime(), 40);
        // A reading before the origin is stamped 0.
        EXPECT_EQ(timer->audioCapture(c.base - 10), 0);
        // The last capture time follows the most recent stamp, even when that stamp drops back to
        // 0.
        EXPECT_EQ(timer->queryLastCaptureTime(), 0);
        timer->stopLiving();
        EXPECT_EQ(timer->queryBaseTime(), 0);
        EXPECT_EQ(timer->queryLastCaptureTime(), 0);
    }
}

TEST_F(TRVAVBaseTimerTest, StampAfterStopDoesNotBecomeNextPushOrigin) {
    auto timer = TRVAVBaseTimer::shareInstance();
    timer->startLiving();
    timer->videoCapture(1000);
    timer->stopLiving();
    // A capture after stopLiving must not set an origin. The first capture after the next
    // startLiving, at 11000, does, so a reading of 11020 stamps 20.
    timer->videoCapture(1100);  // a capture hop still in flight after the stop

    timer->startLiving();  // next push, ten seconds later
    EXPECT_EQ(timer->audioCapture(11000), 0);
    EXPECT_EQ(timer->queryBaseTime(), 11000);
    EXPECT_EQ(timer->videoCapture(11020), 20);
}

TEST_F(TRVAVBaseTimerTest, ConcurrentCapturesAgreeOnOneOrigin) {
    auto timer = TRVAVBaseTimer::shareInstance();
    timer->startLiving();
    constexpr int kStamps = 500;
    const int64_t start = 50000;
    std::vector<int64_t> video(kStamps), audio(kStamps);
    auto group = dispatch_group_create();
    auto videoQueue = dispatch_queue_create("com.zembrix.videoCaptureQueue");
    auto audioQueue = dispatch_queue_create("com.zembrix.audioCaptureQueue");
    // Two serial queues race with identical readings start+i, so whichever first capture wins sets
    // the origin for both media.
    dispatch_group_async(group, videoQueue, [&] {
        for (int i = 0; i < kStamps; ++i) video[static_cast<size_t>(i)] = timer->videoCapture(start + i);
    });
    dispatch_group_async(group, audioQueue, [&] {
        for (int i = 0; i < kStamps; ++i) audio[static_cast<size_t>(i)] = timer->audioCapture(start + i);
    });
    // A nonzero return means the 10-second wait timed out before both loops finished.
    ASSERT_EQ(dispatch_group_wait(group, dispatch_time(DISPATCH_TIME_NOW, 10 * static_cast<int64_t>(NSEC_PER_SEC))), 0);

    // Whichever hop came first set the origin; every stamp is reading minus that one origin.
    const int64_t base = timer->queryBaseTime();
    EXPECT_GE(base, start);
    EXPECT_LT(base, start + kStamps);
    for (int i = 0; i < kStamps; ++i) {
        // A reading before the origin clamps to 0. For example, with base 50003, a reading of
        // 50001 stamps 0 and a reading of 50010 stamps 7.
        const int64_t expected = std::max<int64_t>(0, start + i - base);
        ASSERT_EQ(video[static_cast<size_t>(i)], expected);
        ASSERT_EQ(audio[static_cast<size_t>(i)], expected);
    }
}

TEST_F(TRVAVBaseTimerTest, DestoryInstanceGivesAFreshClock) {
    auto first = TRVAVBaseTimer::shareInstance();
    EXPECT_EQ(TRVAVBaseTimer::shareInstance(), first);
    first->videoCapture(777);
    TRVAVBaseTimer::destoryInstance();
    // The new instance must not inherit the old origin of 777, so its first capture, 900, stamps
    // 0.
    auto second = TRVAVBaseTimer::shareInstance();
    EXPECT_NE(second, first);
    EXPECT_EQ(second->queryBaseTime(), 0);
    EXPECT_EQ(second->videoCapture(900), 0);
}
