/*
 * Tests the SEI manager singleton end to end: custom data items are validated, converted and
 * queued, then each call to sendSEIJsonStr emits one video frame's JSON array of base64 items,
 * each on its own interval and total, and sendContent wraps that array with a timestamp and the
 * dispatch fields. The fixture destroys both the manager and the base timer singletons before and
 * after every test, so no queue, dispatch time or base time leaks between tests. A logger that
 * keeps only error-level text lets the validation and queue-limit tests compare the exact
 * messages.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Dispatch/Dispatch.h"
#include "SEIgenerator/base64.h"
#include "TRVBasicModuleFramework/TRVAbstractLogger.h"
#include "TRVBasicModuleFramework/TRVLogMessage.h"
#include "TRVBasicModuleFramework/TRVLogger.h"
#include "TRVCoder/TRVAVBaseTimer.h"
#include "TRVCoder/TRVSEIManager.h"

namespace {

// Keeps only error-flag messages, under a mutex because logging can arrive from the dispatch
// queues of the concurrent test.
class CapturingLogger : public TRVAbstractLogger {
public:
    void logMessage(const TRVLogMessage& message) override {
        std::lock_guard lock(mutex_);
        if (message.flag == TRVLogFlagError) lines_.push_back(message.message);
    }
    // Returns and clears the captured lines in one step, so each comparison sees only what was
    // logged since the previous take().
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

std::shared_ptr<QZCustomDataObject> customData(std::string content, int64_t interval, int64_t total) {
    auto d = std::make_shared<QZCustomDataObject>();
    d->sendConetnt = std::move(content);
    d->sendInterval = interval;
    d->sendTotalCites = total;
    return d;
}

// The output buffer is one byte longer than the input, and decoded base64 is never longer than its
// text; only the first n bytes, the count base64Decode returns, form the result.
std::string decodeBase64(const std::string& text) {
    std::vector<unsigned char> in(text.begin(), text.end());
    std::vector<unsigned char> out(in.size() + 1);
    const int n = base64Decode(out.data(), in.data(), static_cast<int>(in.size()), 1);
    return std::string(out.begin(), out.begin() + n);
}

// The contents (decoded) of the items in one frame's JSON text.
std::vector<std::string> contentsOf(const std::string& json) {
    std::vector<std::string> contents;
    // Both parse() and at() throw on malformed JSON or an item without "c", which fails the test,
    // so even an empty frame must yield text that parses.
    for (const auto& item : nlohmann::json::parse(json)) contents.push_back(decodeBase64(item.at("c").get<std::string>()));
    return contents;
}

std::string repeat(const std::string& unit, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += unit;
    return s;
}

class TRVSEIManagerTest : public ::testing::Test {
protected:
    // The timer singleton is reset too because sendContent adds its capture base time when the
    // baseline flag is off.
    void SetUp() override {
        TRVSEIManager::destoryInstance();
        TRVAVBaseTimer::destoryInstance();
        TRVLogger::addLogger(logger_, TRVLogLevelAll);
        manager_ = TRVSEIManager::shareInstance();
    }
    // The logger is removed before the singletons are destroyed, and manager_ is released so the
    // fixture does not keep the old instance alive past destoryInstance.
    void TearDown() override {
        TRVLogger::removeLogger(logger_);
        manager_.reset();
        TRVSEIManager::destoryInstance();
        TRVAVBaseTimer::destoryInstance();
    }

    bool queue(std::string content, int64_t interval, int64_t total, uint64_t id = 7, std::string session = "sess") {
        return manager_->enqueueBufferQueue(
            manager_->customDataConvert(customData(std::move(content), interval, total), id, session));
    }

    std::shared_ptr<CapturingLogger> logger_ = std::make_shared<CapturingLogger>();
    std::shared_ptr<TRVSEIManager> manager_;
};

}  // namespace

// Traced schedule: alpha (interval 2, total 3) goes out on frames 1, 4 and 7, with two silent
// frames between sends; beta once on frame 1; gamma (interval 0, total 2) on frames 1 and 2;
// frames 8 to 10 are empty.
TEST_F(TRVSEIManagerTest, ItemsGoOutOnTheirScheduleAndLeaveAfterTheirTotal) {
    ASSERT_TRUE(queue("alpha", 2, 3));
    ASSERT_TRUE(queue("beta", 0, 1));
    ASSERT_TRUE(queue("gamma", 0, 2));
    const std::vector<std::vector<std::string>> expected = {
        {"alpha", "beta", "gamma"}, {"gamma"}, {}, {"alpha"}, {}, {}, {"alpha"}, {}, {}, {}};
    for (size_t frame = 0; frame < expected.size(); ++frame) {
        // Starting from true checks that the call writes false on an empty frame rather than
        // leaving the flag untouched.
        bool has = true;
        const std::string json = manager_->sendSEIJsonStr(&has);
        EXPECT_EQ(contentsOf(json), expected[frame]) << "frame " << frame + 1;
        EXPECT_EQ(has, !expected[frame].empty()) << "frame " << frame + 1;
    }
    // Once every item has reached its total it has left the queue, so the head lookup returns
    // null.
    EXPECT_FALSE(manager_->isNeedSendCount());
    EXPECT_EQ(manager_->dequeueBufferQueue(), nullptr);
}

// Each item carries "s" for the session, "u" for the id as a decimal string rather than a JSON
// number, and "c" for the base64 of the content's UTF-8 bytes.
TEST_F(TRVSEIManagerTest, JsonItemCarriesSessionIdentityAndBase64Content) {
    ASSERT_TRUE(queue("你好, SEI!", 0, 1, 1234567890123ull, "session-42"));
    bool has = false;
    const auto items = nlohmann::json::parse(manager_->sendSEIJsonStr(&has));
    ASSERT_TRUE(has);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].at("s"), "session-42");
    EXPECT_EQ(items[0].at("u"), "1234567890123");
    EXPECT_EQ(items[0].at("c"), "5L2g5aW9LCBTRUkh");
}

TEST_F(TRVSEIManagerTest, CustomTextForms) {
    manager_->setSyncTimestampBaseline(true);
    EXPECT_EQ(manager_->sendContent(500), "timestamp=500");

    // Once a dispatch time is set, "&g=<time>&dt=<ms>" is appended; dt is the argument passed to
    // sendContent, not the adjusted timestamp (see the base-time test).
    manager_->changeGslbTime(100.0f, 777);
    EXPECT_EQ(manager_->sendContent(500), "timestamp=500&g=777&dt=500");

    ASSERT_TRUE(queue("x", 0, 1));
    // With queued items the JSON array sits after "&e=" and before the dispatch fields; 16 is the
    // length of "timestamp=500&e=".
    const std::string both = manager_->sendContent(500);
    ASSERT_EQ(both.rfind("timestamp=500&e=", 0), 0u) << both;
    const size_t tail = both.rfind("&g=777&dt=500");
    ASSERT_NE(tail, std::string::npos);
    EXPECT_EQ(tail + std::string("&g=777&dt=500").size(), both.size());
    EXPECT_EQ(contentsOf(both.substr(16, tail - 16)), std::vector<std::string>{"x"});

    // A dispatch time of 0 drops the g and dt fields, so everything after the 14 characters of
    // "timestamp=9&e=" is the JSON.
    manager_->setGslbTime(0);
    ASSERT_TRUE(queue("y", 0, 1));
    const std::string itemsOnly = manager_->sendContent(9);
    ASSERT_EQ(itemsOnly.rfind("timestamp=9&e=", 0), 0u);
    EXPECT_EQ(contentsOf(itemsOnly.substr(14)), std::vector<std::string>{"y"});
}

// Without the baseline flag the timestamp is base time plus argument: 4000 + 500 = 4500, while dt
// stays 500.
TEST_F(TRVSEIManagerTest, WithoutBaselineTheTimestampAddsTheCaptureBaseTime) {
    auto timer = TRVAVBaseTimer::shareInstance();
    timer->startLiving();
    timer->videoCapture(4000);  // the first capture sets the base time
    ASSERT_EQ(timer->queryBaseTime(), 4000);
    manager_->setSyncTimestampBaseline(false);
    manager_->changeGslbTime(50.0f, 31);
    EXPECT_EQ(manager_->sendContent(500), "timestamp=4500&g=31&dt=500");
    manager_->setSyncTimestampBaseline(true);
    EXPECT_EQ(manager_->sendContent(500), "timestamp=500&g=31&dt=500");
}

// The connect time is always stored, but the dispatch time is kept only when 0 < connect <= 200:
// 250, 0, -3 and 200.5 leave the earlier value in place, while 100 and 200 replace it.
TEST_F(TRVSEIManagerTest, DispatchTimeIsKeptOnlyForAPlausibleConnectTime) {
    const struct {
        float connect;
        uint64_t gslb;
        uint64_t expectedGslb;
    } cases[] = {{100.0f, 5, 5}, {250.0f, 6, 5}, {0.0f, 7, 5}, {-3.0f, 8, 5}, {200.0f, 9, 9}, {200.5f, 10, 9}};
    for (const auto& c : cases) {
        manager_->changeGslbTime(c.connect, c.gslb);
        EXPECT_FLOAT_EQ(manager_->gslbConnectTime(), c.connect);
        EXPECT_EQ(manager_->gslbTime(), c.expectedGslb) << "connect " << c.connect;
    }
}

// Content length is counted in UTF-16 units: each BMP character is one unit and each 4-byte emoji
// is two, so 1600 units pass and 1601 fail. Every check runs, and each failure logs one line in
// the order content, interval, total, as the last case shows with three lines.
TEST_F(TRVSEIManagerTest, ValidationRunsEveryCheckAndLogsEachFailure) {
    const std::string kLong = "发送内容：长度控制在1600";
    const std::string kEmpty = "发送内容：不能为空";
    const std::string kIntervalMax = "发送间隔：最大50";
    const std::string kIntervalMin = "发送间隔：必须大于等于0";
    const std::string kTotalMax = "发送总次数：最大500";
    const std::string kTotalMin = "发送总次数：必须大于0";
    const struct {
        std::string content;
        int64_t interval;
        int64_t total;
        std::vector<std::string> logs;
    } cases[] = {
        {"hello", 0, 10, {}},
        {"a", 50, 500, {}},
        {"a", 0, 1, {}},
        {repeat("字", 1600), 0, 10, {}},
        {repeat("\xF0\x9F\x98\x80", 800), 0, 10, {}},  // 800 emoji = 1600 UTF-16 units
        {repeat("\xF0\x9F\x98\x80", 801), 0, 10, {kLong}},
        {repeat("字", 1601), 0, 10, {kLong}},
        {"", 0, 10, {kEmpty}},
        {"a", 51, 10, {kIntervalMax}},
        {"a", -1, 10, {kIntervalMin}},
        {"a", 0, 501, {kTotalMax}},
        {"a", 0, 0, {kTotalMin}},
        {"", 60, -5, {kEmpty, kIntervalMax, kTotalMin}},
    };
    for (const auto& c : cases) {
        const bool valid = manager_->checkParamValid(customData(c.content, c.interval, c.total));
        // The message prints byte counts because the multi-byte content would make an unreadable
        // failure line.
        EXPECT_EQ(valid, c.logs.empty()) << c.content.size() << " bytes, " << c.interval << ", " << c.total;
        EXPECT_EQ(logger_->take(), c.logs);
    }
    EXPECT_FALSE(manager_->checkParamValid(nullptr));
}

// Five items are the limit; the sixth is refused with one logged error and leaves the count at 5.
TEST_F(TRVSEIManagerTest, AtMostFiveItemsAreQueued) {
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(queue("item" + std::to_string(i), 0, 1));
    // Drops anything logged by the five accepted items, so only the refusal is compared.
    logger_->take();
    EXPECT_FALSE(queue("sixth", 0, 1));
    EXPECT_EQ(logger_->take(), std::vector<std::string>{"最大并发数只支持5个"});
    EXPECT_EQ(manager_->captureBufferQueue()->queueCount(), 5);

    bool has = false;
    // All five items have a total of 1, so a single frame sends and removes every one of them and
    // the queue accepts again.
    manager_->sendSEIJsonStr(&has);  // every item had a total of 1
    EXPECT_FALSE(manager_->isNeedSendCount());
    EXPECT_TRUE(queue("again", 0, 1));
}

// One hundred attempts from four queues must yield exactly five acceptances, which holds only if
// the count check and the insert happen as one step.
TEST_F(TRVSEIManagerTest, ConcurrentQueueingNeverPassesTheLimit) {
    auto group = dispatch_group_create();
    std::atomic<int> accepted{0};
    for (int q = 0; q < 4; ++q) {
        auto queueRef = dispatch_queue_create("com.zembrix.test.sei" + std::to_string(q));
        dispatch_group_async(group, queueRef, [&, q] {
            for (int i = 0; i < 25; ++i) {
                if (queue("q" + std::to_string(q) + "-" + std::to_string(i), 0, 1)) ++accepted;
            }
        });
    }
    // The timeout is 10 s in nanoseconds, and 0 means every block finished before it.
    ASSERT_EQ(dispatch_group_wait(group, dispatch_time(DISPATCH_TIME_NOW, 10'000'000'000)), 0);
    EXPECT_EQ(accepted.load(), 5);
    EXPECT_EQ(manager_->captureBufferQueue()->queueCount(), 5);
}

TEST_F(TRVSEIManagerTest, HeadPeekRemovalAndClear) {
    ASSERT_TRUE(queue("first", 0, 3));
    ASSERT_TRUE(queue("second", 0, 3));
    auto head = manager_->dequeueBufferQueue();
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->sendConetnt, "first");
    // dequeueBufferQueue only looks at the head; removing that exact item is what advances the
    // queue.
    EXPECT_EQ(manager_->dequeueBufferQueue(), head) << "taking the head leaves it queued";
    manager_->removeCustomData(head);
    EXPECT_EQ(manager_->dequeueBufferQueue()->sendConetnt, "second");
    manager_->clearQueue();
    EXPECT_FALSE(manager_->isNeedSendCount());
}

TEST_F(TRVSEIManagerTest, ConversionCopiesTheItemAndStartsItsSchedule) {
    // The converted item keeps the three user fields, takes the id and session, and starts with
    // zero sends, zero distance and the first-send flag set; a null input gives null.
    auto item = manager_->customDataConvert(customData("c", 4, 9), 99, "s1");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->sendConetnt, "c");
    EXPECT_EQ(item->sendInterval, 4);
    EXPECT_EQ(item->sendTotalCites, 9);
    EXPECT_EQ(item->uniqueidTime, 99u);
    EXPECT_EQ(item->sessionid, "s1");
    EXPECT_EQ(item->sendCites, 0);
    EXPECT_EQ(item->sendDistance, 0);
    EXPECT_TRUE(item->isFirstSend);
    EXPECT_EQ(manager_->customDataConvert(nullptr, 1, "s"), nullptr);
}

TEST_F(TRVSEIManagerTest, DestroyingTheSingletonGivesAFreshManager) {
    manager_->changeGslbTime(10.0f, 123);
    manager_->setSyncTimestampBaseline(true);
    ASSERT_TRUE(queue("x", 0, 5));
    // shareInstance hands back the same instance until it is destroyed.
    EXPECT_EQ(TRVSEIManager::shareInstance(), manager_);
    TRVSEIManager::destoryInstance();
    auto fresh = TRVSEIManager::shareInstance();
    // manager_ still holds the old instance, so the comparison shows that a new object with
    // default state was built.
    EXPECT_NE(fresh, manager_);
    EXPECT_EQ(fresh->gslbTime(), 0u);
    EXPECT_FLOAT_EQ(fresh->gslbConnectTime(), 0.0f);
    EXPECT_FALSE(fresh->syncTimestampBaseline());
    EXPECT_FALSE(fresh->isNeedSendCount());
}
