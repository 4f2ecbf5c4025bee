// Origin test connections against local TCP listeners.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>

#include "QZBusiness/QZCDNStrategy.h"
#include "tests/QZServices/QZServicesTestSupport.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

std::string rtmpAt(int port) { return "rtmp://127.0.0.1:" + std::to_string(port) + "/live/s" + std::to_string(port); }

// Collects the one callback of a run, and counts any further ones.
struct Outcome {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    QZConnectResultPtr chosen;
    std::optional<std::vector<QZConnectResultPtr>> reachable;
    Clock::time_point at;

    QZCDNStrategy::Callback callback() {
        return [this](const QZConnectResultPtr& c, const std::optional<std::vector<QZConnectResultPtr>>& r) {
            std::lock_guard lock(mutex);
            if (++calls == 1) {
                chosen = c;
                reachable = r;
                at = Clock::now();
            }
            changed.notify_all();
        };
    }
    bool wait(std::chrono::milliseconds timeout = 15s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return calls > 0; });
    }
};

json serverEntry(const std::string& url, const json& priority = nullptr, const std::string& type = "zembrix") {
    json entry = {{"url", url}, {"type", type}};
    if (!priority.is_null()) entry["priority"] = priority;
    return entry;
}

QZConnectResultPtr result(int64_t priority, float connectTime, int64_t index) {
    auto r = std::make_shared<QZConnectResult>();
    r->priority = priority;
    r->connectTime = connectTime;
    r->index = index;
    return r;
}

std::vector<int64_t> order(const std::vector<QZConnectResultPtr>& list) {
    std::vector<int64_t> out;
    for (const auto& r : list) out.push_back(r->index);
    return out;
}

}  // namespace

TEST(QZCDNStrategySort, ScoreIsPriorityOverConnectTimeAndTiesKeepTheirOrder) {
    struct Case {
        std::string name;
        std::vector<QZConnectResultPtr> input;
        std::vector<int64_t> expected;
    };
    const std::vector<Case> cases = {
        {"priority 10 at 50 ms beats 20 at 150 ms", {result(20, 150, 1), result(10, 50, 2)}, {2, 1}},
        {"equal scores keep finishing order", {result(10, 100, 1), result(20, 200, 2), result(10, 100, 3)}, {1, 2, 3}},
        {"zero time with a priority sorts first", {result(10, 5, 1), result(10, 0, 2)}, {2, 1}},
        {"a not-a-number score swaps with no neighbour", {result(10, 100, 1), result(0, 0, 2), result(10, 50, 3)}, {1, 2, 3}},
        {"higher score rises through the list", {result(1, 100, 1), result(1, 50, 2), result(1, 10, 3)}, {3, 2, 1}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        auto input = c.input;
        auto sorted = QZCDNStrategy::bubblingSort(input);
        EXPECT_EQ(order(sorted), c.expected) << c.name;
        EXPECT_EQ(order(input), order(c.input)) << "the input is left as it was";
    }
}

class QZCDNStrategyTest : public ::testing::Test {
protected:
    trvtest::TempDocuments documents;
};

TEST_F(QZCDNStrategyTest, WithoutServersFallsBackAtOnceWithNoReachableList) {
    struct Case {
        json params;
        std::string url;
        std::string cdnType;
    };
    const std::vector<Case> cases = {
        {{{"pushUrl", "rtmp://p/live/s"}, {"cdnserver", {{"url", "rtmp://cdn/live/s"}, {"type", "ws"}}}, {"cdnType", "zembrix"}},
         "rtmp://cdn/live/s", "ws"},
        {{{"pushUrl", "rtmp://p/live/s"}, {"rtmpservers", json::array()}, {"cdnType", "dnlive"}}, "rtmp://p/live/s", "dnlive"},
        {{{"pushUrl", "rtmp://p/live/s"}}, "rtmp://p/live/s", "unknown"},
    };
    for (const auto& c : cases) {
        auto strategy = QZCDNStrategy::create();
        Outcome outcome;
        strategy->connectToZembrix(c.params, outcome.callback());
        ASSERT_EQ(outcome.calls, 1) << "called before connectToZembrix returns";
        EXPECT_EQ(outcome.chosen->url, c.url);
        EXPECT_EQ(outcome.chosen->cdnType, c.cdnType);
        EXPECT_FALSE(outcome.reachable.has_value());
        EXPECT_FALSE(strategy->timer());
    }
    auto strategy = QZCDNStrategy::create();
    Outcome none;
    strategy->connectToZembrix(json(), none.callback());
    strategy->connectToZembrix(json::array(), none.callback());
    EXPECT_EQ(none.calls, 0);
}

TEST_F(QZCDNStrategyTest, WhenEveryServerFailsThePickComesWithTheLastFailure) {
    trvtest::RefusingPort a, b, c;
    for (bool withCdn : {true, false}) {
        json params = {{"pushUrl", "rtmp://p/live/s"},
                       {"rtmpservers", {serverEntry(rtmpAt(a.port())), serverEntry(rtmpAt(b.port())), serverEntry(rtmpAt(c.port()))}}};
        if (withCdn) params["cdnserver"] = {{"url", "rtmp://cdn/live/s"}, {"type", "ws"}};
        auto strategy = QZCDNStrategy::create();
        Outcome outcome;
        auto started = Clock::now();
        strategy->connectToZembrix(params, outcome.callback());
        ASSERT_TRUE(outcome.wait());
        EXPECT_LT(outcome.at - started, 5s) << "not after the 10 s window";
        EXPECT_EQ(outcome.chosen->url, withCdn ? "rtmp://cdn/live/s" : "rtmp://p/live/s");
        EXPECT_EQ(outcome.chosen->cdnType, withCdn ? "ws" : "unknown");
        ASSERT_TRUE(outcome.reachable.has_value());
        EXPECT_TRUE(outcome.reachable->empty());
        EXPECT_EQ(strategy->addressFailedList().size(), 3u);
        EXPECT_EQ(outcome.calls, 1);
    }
}

TEST_F(QZCDNStrategyTest, AllReachableServersComeSortedAndAMissingPriorityCountsAsTen) {
    trvtest::TcpListener one, two;
    trvtest::RefusingPort refused;
    json params = {{"pushUrl", "rtmp://p/live/s"},
                   {"rtmpservers",
                    {serverEntry(rtmpAt(one.port()), 1, "ws"), serverEntry(rtmpAt(refused.port()), 50),
                     serverEntry(rtmpAt(two.port()), nullptr, "zembrix")}}};
    auto strategy = QZCDNStrategy::create();
    Outcome outcome;
    strategy->connectToZembrix(params, outcome.callback());
    ASSERT_TRUE(outcome.wait());
    ASSERT_TRUE(outcome.reachable.has_value());
    ASSERT_EQ(outcome.reachable->size(), 2u);
    const auto& reachable = *outcome.reachable;
    const auto byUrl = [&](const std::string& url) {
        auto it = std::find_if(reachable.begin(), reachable.end(), [&](const auto& r) { return r->url == url; });
        return it == reachable.end() ? nullptr : *it;
    };
    const auto withoutPriority = byUrl(rtmpAt(two.port()));
    const auto first = byUrl(rtmpAt(one.port()));
    ASSERT_TRUE(withoutPriority && first);
    EXPECT_EQ(withoutPriority->priority, 10);
    EXPECT_EQ(withoutPriority->index, 3);
    EXPECT_EQ(withoutPriority->cdnType, "zembrix");
    EXPECT_EQ(first->priority, 1);
    EXPECT_EQ(first->cdnType, "ws");
    // Best score (priority x 10000 / connect time) first, whatever the connect times came out at
    // on a loaded machine; the pick is the head of the list.
    for (const auto& r : reachable) EXPECT_GT(r->connectTime, 0.0f);
    const auto score = [](const QZConnectResultPtr& r) { return static_cast<float>(r->priority * 10000) / r->connectTime; };
    EXPECT_GE(score(reachable[0]), score(reachable[1]));
    EXPECT_EQ(outcome.chosen, reachable[0]);
    EXPECT_EQ(outcome.calls, 1);
}

TEST_F(QZCDNStrategyTest, ASuccessCutsTheWindowTo200Milliseconds) {
    trvtest::TcpListener reachable;
    trvtest::StallingPort stalling;
    ASSERT_TRUE(stalling.ready());
    // The connect slot decides which test runs first; the window cut shows when the reachable
    // server goes first (the usual order), so a few runs are allowed to find that order.
    bool sawCut = false;
    for (int attempt = 0; attempt < 4 && !sawCut; ++attempt) {
        json params = {{"pushUrl", "rtmp://p/live/s"},
                       {"rtmpservers", {serverEntry(rtmpAt(reachable.port())), serverEntry(rtmpAt(stalling.port()))}}};
        auto strategy = QZCDNStrategy::create();
        Outcome outcome;
        auto started = Clock::now();
        strategy->connectToZembrix(params, outcome.callback());
        ASSERT_TRUE(outcome.wait());
        ASSERT_TRUE(outcome.reachable.has_value());
        ASSERT_EQ(outcome.reachable->size(), 1u);
        EXPECT_EQ(outcome.chosen->url, rtmpAt(reachable.port()));
        if (strategy->addressFailedList().empty()) {
            // The stalled test was still running: the pick came from the shortened window,
            // 200 ms after the success and not at once (also when the timer's first event was
            // still pending at the success).
            sawCut = true;
            auto sinceSuccess = outcome.at - (started + std::chrono::duration_cast<Clock::duration>(
                                                              std::chrono::duration<float, std::milli>(outcome.chosen->connectTime)));
            EXPECT_GE(sinceSuccess, 180ms);
            EXPECT_LT(outcome.at - started, 2s);
        }
        EXPECT_EQ(outcome.calls, 1);
    }
    EXPECT_TRUE(sawCut);
}

TEST_F(QZCDNStrategyTest, ConnectTimeIncludesTheWaitForTheSlot) {
    trvtest::TcpListener one, two;
    auto strategy = QZCDNStrategy::create();
    // Hold the one connect slot so that both tests queue behind it.
    dispatch_semaphore_wait(strategy->connectTaskSemaphore(), DISPATCH_TIME_FOREVER);
    Outcome outcome;
    strategy->connectToZembrix({{"pushUrl", "rtmp://p/live/s"},
                                {"rtmpservers", {serverEntry(rtmpAt(one.port())), serverEntry(rtmpAt(two.port()))}}},
                               outcome.callback());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(outcome.calls, 0);
    dispatch_semaphore_signal(strategy->connectTaskSemaphore());
    ASSERT_TRUE(outcome.wait());
    ASSERT_EQ(outcome.reachable->size(), 2u);
    // Each test's clock starts when its queue runs it, which a loaded machine may put off a little
    // after the call; a loopback connect alone takes a few milliseconds, so more than half the
    // hold shows the wait for the slot is counted.
    for (const auto& r : *outcome.reachable) EXPECT_GE(r->connectTime, 150.0f);
}

TEST_F(QZCDNStrategyTest, ConcurrentTriggersPickOnce) {
    trvtest::TcpListener one;
    trvtest::StallingPort stalling;
    auto strategy = QZCDNStrategy::create();
    Outcome outcome;
    strategy->connectToZembrix({{"pushUrl", "rtmp://p/live/s"},
                                {"rtmpservers", {serverEntry(rtmpAt(one.port())), serverEntry(rtmpAt(stalling.port()))}}},
                               outcome.callback());
    std::vector<std::future<void>> triggers;
    for (int i = 0; i < 6; ++i) {
        triggers.push_back(std::async(std::launch::async, [&, i] { strategy->checkAddressList(nullptr, i % 2 == 0); }));
    }
    for (auto& t : triggers) t.wait();
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_FALSE(strategy->timer());
}
