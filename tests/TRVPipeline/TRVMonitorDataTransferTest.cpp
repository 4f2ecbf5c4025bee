// The pipeline monitor: the audio-capture stall callback per 60-second window, the minute log,
// counting from several threads, and the real one-second timer (run fast here).

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "PipelineTestSupport.h"
#include "TRVCoder/TRVMonitorDataTransfer.h"

namespace {

using namespace std::chrono_literals;

// A monitor whose own timer never fires within a test: the test ticks it.
std::shared_ptr<TRVMonitorDataTransfer> manualMonitor() {
    // The one-hour period keeps the monitor's own timer from firing during a test, so the test's
    // monitorData calls are the only ticks.
    auto monitor = std::make_shared<TRVMonitorDataTransfer>(std::chrono::hours(1));
    monitor->monitorDataInit();
    return monitor;
}

// The callback comes on the 20th silent second counted inside a 60-second window, at most once per
// window. "Silent from second 50" counts only 11 silent seconds in the first window (50..60). The
// second window starts at 61 and reaches 20 at second 80. Audio at second 20 restarts the count,
// so 21..40 fires at 40.
TEST(TRVMonitorDataTransfer, StallCallbackComesOncePerWindowOnTwentySilentSeconds) {
    struct Case {
        const char* what;
        std::function<bool(int second)> audioAt;  // seconds are 1-based
        int seconds;
        std::vector<int> callbacks;  // seconds at which the callback comes
    };
    const Case cases[] = {
        {"silent from the start for 25 s", [](int s) { return s > 25; }, 60, {20}},
        {"silent from the start for good", [](int) { return false; }, 180, {20, 80, 140}},
        {"silent from second 50 on", [](int s) { return s < 50; }, 140, {80, 140}},
        {"19 silent, one with audio, 20 silent", [](int s) { return s == 20 || s > 40; }, 60, {40}},
        {"19 silent seconds only", [](int s) { return s > 19; }, 60, {}},
        {"audio every second", [](int) { return true; }, 60, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto monitor = manualMonitor();
        std::vector<int> seen;
        int second = 0;
        // `second` is captured by reference, so each callback records the tick it came on.
        monitor->setAudioCaptureMonitorCallBack([&] { seen.push_back(second); });
        for (second = 1; second <= c.seconds; ++second) {
            if (c.audioAt(second)) monitor->audioCapture();
            monitor->monitorData();
        }
        EXPECT_EQ(seen, c.callbacks);
        monitor->monitorDataUnInit();
    }
}

// The stall of the first window is marked at second 20 even with no callback set. Setting one at
// 25 brings no call in that window; the next window, 61..120, fires at its 20th silent second, 80.
TEST(TRVMonitorDataTransfer, WithoutACallbackTheStallIsStillMarkedForTheWindow) {
    auto monitor = manualMonitor();
    int calls = 0;
    for (int second = 1; second <= 30; ++second) {
        if (second == 25) monitor->setAudioCaptureMonitorCallBack([&] { ++calls; });
        monitor->monitorData();
    }
    EXPECT_EQ(calls, 0) << "the stall of this window was seen at second 20, with no callback set";
    for (int second = 31; second <= 80; ++second) monitor->monitorData();
    EXPECT_EQ(calls, 1) << "the next window reports it";
    monitor->monitorDataUnInit();
}

// The first 59 ticks only accumulate. The 60th writes the minute log line and empties every list.
TEST(TRVMonitorDataTransfer, MinuteLogHoldsSixtyCountsPerListAndEmptiesThem) {
    auto log = trv::test::LogWaiter::install();
    auto monitor = manualMonitor();
    for (int second = 1; second <= 60; ++second) {
        // Second s counts s video captures, so the video list reads 1, 2, ..., 60. The audio send
        // and failure counters are bumped once a second, giving sixty 1s.
        for (int i = 0; i < second; ++i) monitor->videoCapture();
        monitor->audioSend();
        monitor->audioSendFailedCountCollect();
        // The 60th tick is held back so the count can be checked at 59 before the log is written.
        if (second < 60) monitor->monitorData();
    }
    EXPECT_EQ(monitor->window().haveStatisticNum, 59);
    monitor->monitorData();
    ASSERT_TRUE(log->waitFor("监控数据流传递:"));
    EXPECT_EQ(monitor->window().haveStatisticNum, 0);
    EXPECT_TRUE(monitor->window().videoCapture.empty());

    std::string counts;
    for (int second = 1; second <= 60; ++second) counts += (second > 1 ? ", " : "") + std::to_string(second);
    std::string ones;
    std::string empties;
    for (int second = 1; second <= 60; ++second) {
        ones += second > 1 ? ", 1" : "1";
        empties += second > 1 ? ", " : "";
    }
    EXPECT_EQ(log->count("\"videoCaptureArray\":\"" + counts + "\""), 1u);
    EXPECT_EQ(log->count("\"audioSendArray\":\"" + ones + "\""), 1u);
    EXPECT_EQ(log->count("\"audioSendFailedCountArray\":\"" + ones + "\""), 1u);
    // No video send stamp is ever given, so that list is 60 empty entries joined by 59 separators.
    EXPECT_EQ(log->count("\"videoSendTimeStampArray\":\"" + empties + "\""), 1u);
    monitor->monitorDataUnInit();
    trv::test::LogWaiter::uninstall(log);
}

// Four threads each add 10000 to two counters. One tick must then find exactly 40000 in each.
TEST(TRVMonitorDataTransfer, CountingFromSeveralThreadsLosesNothing) {
    auto monitor = manualMonitor();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                monitor->videoEncode();
                monitor->audioCapture();
            }
        });
    for (auto& thread : threads) thread.join();
    monitor->monitorData();
    EXPECT_EQ(monitor->window().videoEncode.back(), 40000);
    EXPECT_EQ(monitor->window().audioCapture.back(), 40000);
    monitor->monitorDataUnInit();
}

// With a 2 ms period the 20 silent ticks that trigger the callback come within about 40 ms.
TEST(TRVMonitorDataTransfer, ItsTimerTicksUntilStopped) {
    // Ticks every 2 ms: twenty silent ticks come quickly.
    auto monitor = std::make_shared<TRVMonitorDataTransfer>(2ms);
    std::promise<void> stalled;
    std::atomic<int> calls{0};
    monitor->setAudioCaptureMonitorCallBack([&] {
        if (calls++ == 0) stalled.set_value();
    });
    monitor->monitorDataInit();
    ASSERT_EQ(stalled.get_future().wait_for(5s), std::future_status::ready);
    monitor->monitorDataUnInit();
    // After monitorDataUnInit the window is empty and the callback count stays at 1, so no tick
    // followed the stop.
    EXPECT_EQ(monitor->window().haveStatisticNum, 0);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(monitor->window().audioCapture.empty()) << "no tick after the stop";
}

}  // namespace
