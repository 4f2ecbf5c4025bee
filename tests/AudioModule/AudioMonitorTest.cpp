// The audio timer (fires at once, then every interval; a reset fires at once again; invalidate
// ends it) and the two monitors that use it: the loop monitor's samples per tick and its minute
// line, and the volume monitor's line every 30 ticks.
#include <gtest/gtest.h>

#include <atomic>

#include "Audio/TRVAudioModule/TRVAudioCPManager.h"
#include "Audio/TRVAudioModule/TRVAudioLoopMonitor.h"
#include "Audio/TRVAudioModule/TRVAudioModuleUtil.h"
#include "Audio/TRVAudioModule/TRVAudioTimer.h"
#include "tests/AudioModule/AudioTestSupport.h"

using namespace trv::audiotest;

namespace {

// The module utility's log lines while it lives.
class LoggedLines {
public:
    // Installs this object's log as the utility's delegate for the object's lifetime, and the
    // destructor clears it, so later tests' lines do not land here.
    LoggedLines() { TRVAudioModuleUtil::sharedInstance()->setLogDelegate(log_); }
    ~LoggedLines() { TRVAudioModuleUtil::sharedInstance()->setLogDelegate({}); }
    const UtilLog& operator*() const { return *log_; }
    const UtilLog* operator->() const { return log_.get(); }

private:
    std::shared_ptr<UtilLog> log_ = std::make_shared<UtilLog>();
};

TEST(AudioTimer, FiresAtOnceThenEveryIntervalAndResetFiresAgain) {
    auto ticks = std::make_shared<std::atomic<int>>(0);
    // A minute's interval: a tick within seconds can only be the one at once.
    auto timer = TRVAudioTimer::repeatingTimerWithTimeInterval(60000, [ticks] { ++*ticks; });
    ASSERT_TRUE(WaitUntil([&] { return ticks->load() == 1; }, 5s));
    timer->resetTime(60000);
    ASSERT_TRUE(WaitUntil([&] { return ticks->load() == 2; }, 5s)) << "a reset fires at once";
    // At 20 ms, twelve ticks come within well under a second.
    timer->resetTime(20);
    ASSERT_TRUE(WaitUntil([&] { return ticks->load() >= 12; }, 10s)) << "then every interval";

    timer->invalidate();
    // A second invalidate must not fail.
    timer->invalidate();  // harmless
    const int stopped = ticks->load();
    // A second timer of the same interval as the clock: ten of its ticks, none of the first.
    auto clockTicks = std::make_shared<std::atomic<int>>(0);
    // Ten ticks of a 20 ms clock take at least the span in which the first timer, if still alive,
    // would have ticked about ten more times.
    auto clock = TRVAudioTimer::repeatingTimerWithTimeInterval(20, [clockTicks] { ++*clockTicks; });
    ASSERT_TRUE(WaitUntil([&] { return clockTicks->load() >= 10; }, 10s));
    EXPECT_EQ(ticks->load(), stopped);
}

class LoopMonitor : public ::testing::Test {
protected:
    void SetUp() override { monitor_->audioLoopMonitorDestory(); }  // zero figures, no timer
    void TearDown() override { monitor_->audioLoopMonitorDestory(); }
    // The monitor is a shared instance, so SetUp and TearDown destroy it to start and leave each
    // test at zero.
    std::shared_ptr<TRVAudioLoopMonitor> monitor_ = TRVAudioLoopMonitor::shareInstance();
};

TEST_F(LoopMonitor, EachTickSamplesTheSecondsCallbacksAndTheSixtiethLogsThem) {
    // The expected intervals below derive from 44100 Hz, so both formats are checked first.
    ASSERT_EQ(TRVAudioCPManager::sharedInstance()->captureFormat().mSampleRate, 44100.0);
    ASSERT_EQ(TRVAudioCPManager::sharedInstance()->playbackFormat().mSampleRate, 44100.0);
    LoggedLines log;
    struct Second {
        int callbacks;
        uint32_t frames;
        const char *count, *framesText, *interval;
    };
    // The interval is the second's total frames as milliseconds: 441 frames at 44100 Hz give 10
    // ms, and zero callbacks give 0.
    const Second seconds[] = {
        {43, 1024, "43", "44032", "998"},  // 998.46 ms truncated
        {0, 1024, "0", "0", "0"},
        {1, 441, "1", "441", "10"},
    };
    // The list is only passed by address; the test never fills it.
    AudioBufferList list;
    int tick = 0;
    for (const auto& s : seconds) {
        SCOPED_TRACE(s.count);
        for (int i = 0; i < s.callbacks; ++i) {
            monitor_->audioCaptureLoopMonitor(&list, s.frames);
            monitor_->audioPlaybackLoopMonitor(&list, s.frames);
        }
        // Counting alone makes no sample.
        EXPECT_EQ(monitor_->captureSide().countArray.size(), static_cast<size_t>(tick));
        EXPECT_EQ(monitor_->captureSide().count, s.callbacks);
        // A tick turns the running count and frames into strings, appends them to each side's
        // arrays and zeroes the counters.
        monitor_->audioLoopMonitor();
        ++tick;
        for (const auto& side : {monitor_->captureSide(), monitor_->playbackSide()}) {
            ASSERT_EQ(side.countArray.size(), static_cast<size_t>(tick));
            EXPECT_EQ(side.countArray.back(), s.count);
            EXPECT_EQ(side.frameArray.back(), s.framesText);
            EXPECT_EQ(side.intervalArray.back(), s.interval);
            EXPECT_EQ(side.count, 0);
            EXPECT_EQ(side.frames, 0u);
        }
    }
    // Ticks up to 59 without a summary line; the 60th writes the line and then empties the arrays.
    while (tick < 59) {
        monitor_->audioLoopMonitor();
        ++tick;
    }
    EXPECT_FALSE(log->contains("[Audio][LoopMonitor] :"));
    monitor_->audioLoopMonitor();
    EXPECT_TRUE(log->contains("[Audio][LoopMonitor] :"));
    for (const char* key : {"audioCaptureArray", "audioPlaybackArray", "captureIntervalArray", "playbackIntervalArray",
                            "captureFrameArray", "playbackFrameArray"}) {
        EXPECT_TRUE(log->contains(key)) << key;
    }
    // The three table seconds, then the first plain tick, which saw no callbacks.
    EXPECT_TRUE(log->contains("43, 0, 1, 0")) << "the samples in tick order";
    EXPECT_TRUE(log->contains("998, 0, 10, 0"));
    EXPECT_EQ(monitor_->haveStatisticNum(), 0);
    EXPECT_TRUE(monitor_->captureSide().countArray.empty());
    EXPECT_TRUE(monitor_->playbackSide().frameArray.empty());
}

TEST_F(LoopMonitor, CreateTicksAtOnceDestroyStopsAndZeroes) {
    LoggedLines log;
    AudioBufferList list;
    // Two rounds show that create works again after destroy.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        monitor_->audioLoopMonitorCreate();
        EXPECT_TRUE(log->contains("[Audio][LoopMonitor] Create"));
        ASSERT_TRUE(WaitUntil([&] { return monitor_->haveStatisticNum() == 1; }, 5s)) << "from zero, ticking at once";
        EXPECT_EQ(monitor_->captureSide().countArray.size(), 1u);
        // A count left pending before destroy must be zeroed by it.
        monitor_->audioCaptureLoopMonitor(&list, 1024);
        monitor_->audioLoopMonitorDestory();
        EXPECT_TRUE(log->contains("[Audio][LoopMonitor] Destory"));
        const auto side = monitor_->captureSide();
        EXPECT_EQ(side.count, 0);
        EXPECT_TRUE(side.countArray.empty());
        EXPECT_EQ(monitor_->haveStatisticNum(), 0);
    }
    // No tick after destroy: a clock of the monitor's interval ticks twice meanwhile.
    auto clockTicks = std::make_shared<std::atomic<int>>(0);
    // A 1000 ms clock ticking twice covers at least one more of the monitor's ticks, had it
    // survived.
    auto clock = TRVAudioTimer::repeatingTimerWithTimeInterval(1000, [clockTicks] { ++*clockTicks; });
    ASSERT_TRUE(WaitUntil([&] { return clockTicks->load() >= 2; }, 10s));
    EXPECT_EQ(monitor_->haveStatisticNum(), 0);
    EXPECT_TRUE(monitor_->captureSide().countArray.empty());
}

TEST(VolumeMonitor, LogsTheMixerGainsEveryThirtyTicks) {
    LoggedLines log;
    const auto monitor = TRVAudioVolumeMonitor::shareInstance();
    // Destroying first starts the tick count from zero.
    monitor->audioVolumeMonitorDestory();
    // The summary line appears on tick 30 and on tick 60, never before tick 30.
    for (int tick = 1; tick <= 60; ++tick) {
        monitor->audioVolumeMonitor();
        if (tick == 29) {
            EXPECT_FALSE(log->contains("[Audio][VolumeMonitor] :"));
        }
        if (tick == 30) {
            EXPECT_EQ(log->count("[Audio][VolumeMonitor] :"), 1u);
        }
    }
    EXPECT_EQ(log->count("[Audio][VolumeMonitor] :"), 2u) << "every 30 ticks from zero";
    for (const char* key : {"sendArray", "playArray", "recordArray"}) EXPECT_TRUE(log->contains(key)) << key;
    // Create and destroy each log their own line.
    monitor->audioVolumeMonitorCreate();
    EXPECT_TRUE(log->contains("[Audio][VolumeMonitor] Create"));
    monitor->audioVolumeMonitorDestory();
    EXPECT_TRUE(log->contains("[Audio][VolumeMonitor] Destory"));
}

}  // namespace
