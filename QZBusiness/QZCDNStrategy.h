#pragma once
// Test connections to the origin servers of a dispatch answer: every server is tried, one
// connection at a time, each on its own queue; the best reachable one (priority over connect
// time) is picked within a 10 s window that shrinks to 200 ms once a server has answered. With
// no servers, or none reachable, the CDN entry of the answer or else the push address is used.
// The callback runs exactly once per run. Make it with create(); it must be owned by a shared_ptr.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Dispatch/Dispatch.h"
#include "QZBusiness/QZConnectResult.h"
#include "QZCommon/QZTimer.h"

class QZCDNStrategy : public std::enable_shared_from_this<QZCDNStrategy> {
    struct Passkey {};

public:
    // The chosen server (never null) and the reachable servers best first (nullopt when no test ran).
    using Callback = std::function<void(const QZConnectResultPtr& chosen,
                                        const std::optional<std::vector<QZConnectResultPtr>>& reachable)>;

    static constexpr double kWindowMs = 10000;
    static constexpr double kAfterSuccessMs = 200;

    static std::shared_ptr<QZCDNStrategy> create();
    explicit QZCDNStrategy(Passkey);
    ~QZCDNStrategy();

    // Starts a test run from {pushUrl, rtmpservers, cdnserver, cdnType}; returns at once. A
    // parameter that is not an object starts nothing and never calls back.
    void connectToZembrix(const nlohmann::json& params, Callback block);
    // Tests one server of the current run on its own queue; nothing for a null result.
    void connectToServer(const QZConnectResultPtr& result, std::function<void()> completion);
    // Picks the result of the current run (once per run), ends the run and calls back.
    void checkAddressList(const Callback& block, bool isTimer);
    // Best first: priority × 10000 over connect time; equal scores keep their order.
    static std::vector<QZConnectResultPtr> bubblingSort(const std::vector<QZConnectResultPtr>& list);
    void timerInvalidate();

    // ---- properties (of the current run) ----
    nlohmann::json rtmpServers() const;
    nlohmann::json cdnServers() const;
    std::string pushUrl() const;
    std::string cdnType() const;
    std::vector<QZConnectResultPtr> addressSuccessList() const;
    std::vector<QZConnectResultPtr> addressFailedList() const;
    std::shared_ptr<QZTimer> timer() const;
    bool isFirstFire() const;
    const dispatch_semaphore_t& connectTaskSemaphore() const { return connectTaskSemaphore_; }

    struct Run;

private:
    void testServer(const std::shared_ptr<Run>& run, const QZConnectResultPtr& result, std::function<void()> completion);
    void pick(const std::shared_ptr<Run>& run, bool isTimer);
    void onTimer(const std::shared_ptr<Run>& run);

    const dispatch_semaphore_t connectTaskSemaphore_;
    mutable std::mutex mutex_;  // the strategy's one lock: lists, window, the once-only pick
    std::shared_ptr<Run> run_;
};
