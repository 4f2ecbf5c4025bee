/*
 * Picks one push server per run by timing connection tests to every listed server. Starting a run
 * builds a Run holding the inputs, the success and failure lists, and a repeating timer, and makes
 * it the current run under mutex_. Tests run one at a time behind a one-slot semaphore, each on
 * its own queue, and record themselves in their own run's lists; the first success with tests
 * still pending shortens the window. pick ends a run exactly once, whether reached from the timer,
 * from the last finished test or from checkAddressList: it sorts the successes or falls back,
 * drops the timer, and calls the run's callback outside the lock.
 */
#include "QZBusiness/QZCDNStrategy.h"

#include "QZBusiness/QZServiceText.h"
#include "QZCommon/BaseUtil/QZUrlMask.h"
#include "TRVBasicModuleFramework/TRVLogger.h"
#include "TRVBasicModuleFramework/TRVSocketConnect.h"

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// One test run: its inputs, its lists and its window. Tests that end after the pick, or after a
// newer run started, still land in the lists of their own run and trigger nothing.
struct QZCDNStrategy::Run {
    // checkAddressList can replace it; pick calls whichever callback is stored when it reaches its
    // last step.
    Callback block;
    json rtmpServers = json::array();
    // An empty object counts as no CDN entry, because both fallback paths test empty().
    json cdnServers = json::object();
    std::string pushUrl;
    std::string cdnType;
    // Counts every rtmpservers entry, non-objects included. A test sees every server finished once
    // successes plus failures reach this count, and extra tests from connectToServer push the sum
    // past it.
    size_t serverCount = 0;
    std::vector<QZConnectResultPtr> successList;
    std::vector<QZConnectResultPtr> failedList;
    // Non-null only while the run may still pick. pick and timerInvalidate move it out, and pick
    // returns at once on a null timer, so clearing it also cancels the callback.
    std::shared_ptr<QZTimer> timer;
    // Set at start and on each re-arm, and cleared by the first timer event that arrives inside
    // the window; only the isFirstFire() accessor reads it.
    bool isFirstFire = true;
    // Timer events before this instant are the ones a start or re-arm fires at once; they are
    // skipped, however the events of a start and of a re-arm interleave.
    Clock::time_point windowEnd;
    // Guards the once-only pick; the no-server path also sets it, so a late timer event picks
    // nothing.
    bool picked = false;
};

namespace {

// Gives empty text for a non-object, a missing key or a non-text value, so an entry like {"url":
// 5} gives an empty url.
std::string textOf(const json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// A missing, null or empty-text priority means 10; any other value is converted by
// QZServiceText::integerValue.
int64_t priorityOf(const json& entry) {
    auto it = entry.find("priority");
    if (it == entry.end() || it->is_null()) return 10;
    if (it->is_string() && it->get_ref<const std::string&>().empty()) return 10;
    return QZServiceText::integerValue(*it);
}

// Higher is better. Priority 10 at 50 ms gives 100000 / 50 = 2000, while priority 20 at 200 ms
// gives 1000, so here the faster server wins despite its lower priority. The product is taken in
// int64_t before the float division.
float score(const QZConnectResultPtr& r) {
    return static_cast<float>(r->priority * 10000) / r->connectTime;
}

std::string masked(const std::string& url) { return QZMaskPushUrl(url); }

// A result outside the tested list: index, priority and connectTime all stay 0.
QZConnectResultPtr fallback(const std::string& url, const std::string& cdnType) {
    auto result = std::make_shared<QZConnectResult>();
    result->url = url;
    result->cdnType = cdnType;
    return result;
}

}  // namespace

// Passkey is private, so only create can build the strategy, and always inside a shared_ptr as
// shared_from_this needs.
std::shared_ptr<QZCDNStrategy> QZCDNStrategy::create() { return std::make_shared<QZCDNStrategy>(Passkey{}); }

// The count starts at 1, allowing one connection attempt at a time across every test of every run
// of this strategy.
QZCDNStrategy::QZCDNStrategy(Passkey) : connectTaskSemaphore_(dispatch_semaphore_create(1)) {}

// Stops the current run's timer if it still has one, which also cancels that run's pick.
QZCDNStrategy::~QZCDNStrategy() { timerInvalidate(); }

void QZCDNStrategy::connectToZembrix(const json& params, Callback block) {
    // A non-object parameter leaves the previous run current, with its timer still running.
    if (!params.is_object()) return;
    auto run = std::make_shared<Run>();
    run->block = std::move(block);
    run->pushUrl = textOf(params, "pushUrl");
    if (auto it = params.find("rtmpservers"); it != params.end() && it->is_array()) run->rtmpServers = *it;
    if (auto it = params.find("cdnserver"); it != params.end() && it->is_object()) run->cdnServers = *it;
    run->cdnType = textOf(params, "cdnType");
    run->serverCount = run->rtmpServers.size();

    // Stops the previous run's timer before run_ is replaced. That run can then never pick, and
    // its tests still finish into its own lists.
    timerInvalidate();
    std::weak_ptr<Run> weakRun = run;
    auto self = shared_from_this();
    {
        std::lock_guard lock(mutex_);
        run_ = run;
        // The window is set before the timer is made, so the event a start fires at once falls
        // inside it and is skipped.
        run->windowEnd = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(kWindowMs));
    }
    // The timer's handler holds the strategy until the run drops its timer.
    auto timer = QZTimer::repeatingTimerWithTimeInterval(kWindowMs, [self, weakRun] {
        // The run is held weakly: once nothing else holds it, its timer events do nothing.
        if (auto r = weakRun.lock()) self->onTimer(r);
    });
    {
        std::lock_guard lock(mutex_);
        // Set under the lock because test threads read it; the tests only start below, after it is
        // set.
        run->timer = timer;
    }

    if (!run->rtmpServers.empty()) {
        // Indices count from 1 and also name each test's queue.
        int64_t index = 1;
        for (const auto& entry : run->rtmpServers) {
            auto result = std::make_shared<QZConnectResult>();
            result->index = index++;
            result->url = textOf(entry, "url");
            result->cdnType = textOf(entry, "type");
            // A non-object entry is still tested, with an empty url and type and priority 10.
            result->priority = entry.is_object() ? priorityOf(entry) : 10;
            result->connectTime = 0;
            // Runs on the queue of the test that finished last. The timer check skips the pick
            // when the window or another path already ended the run, and pick checks again under
            // the lock.
            testServer(run, result, [self, run] {
                bool timerExists = false;
                {
                    std::lock_guard lock(self->mutex_);
                    timerExists = run->timer != nullptr;
                }
                if (timerExists) self->pick(run, false);
            });
        }
        // The result arrives later, from the timer or from the last finished test.
        return;
    }

    // With no servers to test the pick is immediate: the CDN entry first, else the push address
    // with cdnType, or "unknown" when cdnType is empty.
    QZConnectResultPtr chosen;
    if (!run->cdnServers.empty()) {
        chosen = fallback(textOf(run->cdnServers, "url"), textOf(run->cdnServers, "type"));
        QZLogInfo("直接灾备到CDN地址:%s", masked(chosen->url).c_str());
    } else {
        chosen = fallback(run->pushUrl, run->cdnType.empty() ? "unknown" : run->cdnType);
        QZLogInfo("直接灾备到原始推流地址:%s", masked(chosen->url).c_str());
    }
    std::shared_ptr<QZTimer> dropped;
    {
        std::lock_guard lock(mutex_);
        run->picked = true;
        // Dropping the timer keeps a later checkAddressList from picking this run again.
        dropped = std::move(run->timer);
    }
    if (dropped) dropped->invalidate();
    // Called on the caller's thread before this method returns, with nullopt because no test ran.
    if (run->block) run->block(chosen, std::nullopt);
}

void QZCDNStrategy::connectToServer(const QZConnectResultPtr& result, std::function<void()> completion) {
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(mutex_);
        // Uses only the latest run; nothing happens before the first run.
        run = run_;
    }
    if (!result || !run) return;
    testServer(run, result, std::move(completion));
}

void QZCDNStrategy::testServer(const std::shared_ptr<Run>& run, const QZConnectResultPtr& result,
                               std::function<void()> completion) {
    // One queue per test, so tests wait for each other only at the semaphore, not at a queue.
    auto queue = dispatch_queue_create("com.zembrix.cdnStrategy." + std::to_string(result->index));
    auto self = shared_from_this();
    // The block keeps its queue, so dropping the queue here never waits for the test.
    queue->async([self, run, result, completion = std::move(completion), queue] {
        // Timing starts before the semaphore wait, so connectTime includes time spent waiting for
        // earlier tests. With three 100 ms connects started together, the third can read about 300
        // ms.
        auto start = Clock::now();
        TRVSocketConnect connector;
        dispatch_semaphore_wait(self->connectTaskSemaphore_, DISPATCH_TIME_FOREVER);
        bool connected = connector.connectToServer(result->url);
        dispatch_semaphore_signal(self->connectTaskSemaphore_);
        // Stored before the result enters a list under the lock, so pick sees the measured time.
        result->connectTime = std::chrono::duration<float, std::milli>(Clock::now() - start).count();
        QZLogInfo("连接源站:%s 耗时:%.2f毫秒", masked(result->url).c_str(), result->connectTime);

        bool everyServerFinished = false;
        std::shared_ptr<QZTimer> rearm;
        {
            std::lock_guard lock(self->mutex_);
            if (connected) {
                run->successList.push_back(result);
            } else {
                run->failedList.push_back(result);
            }
            // Uses >= rather than ==, so every test added by connectToServer beyond the list's
            // size also sees the run finished and calls its completion.
            everyServerFinished = run->successList.size() + run->failedList.size() >= run->serverCount;
            // Only a success with tests still pending shrinks the window to 200 ms. A success on
            // the last test instead picks through completion, and a run already picked (no timer)
            // is left alone.
            if (connected && !everyServerFinished && run->timer) {
                run->isFirstFire = true;
                run->windowEnd = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(kAfterSuccessMs));
                // resetTime runs after the lock is released, with the new windowEnd already in
                // place, so the immediate event of the re-arm is skipped.
                rearm = run->timer;
            }
        }
        if (connected) {
            QZLogInfo("该源站地址测试连接成功, index = %ld ,%s", static_cast<long>(result->index), masked(result->url).c_str());
        } else {
            QZLogInfo("该源站地址测试连接失败, index = %ld ,%s", static_cast<long>(result->index), masked(result->url).c_str());
        }
        if (rearm) rearm->resetTime(kAfterSuccessMs);
        if (everyServerFinished) {
            QZLogInfo("所有源站地址都测试连接完成");
            if (completion) completion();
        }
    });
}

void QZCDNStrategy::onTimer(const std::shared_ptr<Run>& run) {
    {
        std::lock_guard lock(mutex_);
        // Once the run has picked, its late timer events do nothing.
        if (run->picked) return;
        // Events inside the window are the immediate fires of a start or a re-arm; the first of
        // them clears isFirstFire.
        if (Clock::now() < run->windowEnd) {
            run->isFirstFire = false;
            return;
        }
    }
    // The window has ended: pick from whatever successes are in, or fall back.
    pick(run, true);
}

void QZCDNStrategy::checkAddressList(const Callback& block, bool isTimer) {
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(mutex_);
        run = run_;
    }
    if (!run) return;
    if (block) {
        std::lock_guard lock(mutex_);
        // A given callback replaces the run's own; an empty one keeps it.
        run->block = block;
    }
    // Does nothing when the run has already picked or its timer was dropped.
    pick(run, isTimer);
}

void QZCDNStrategy::pick(const std::shared_ptr<Run>& run, bool isTimer) {
    std::vector<QZConnectResultPtr> successes;
    std::shared_ptr<QZTimer> timer;
    {
        std::lock_guard lock(mutex_);
        // The first caller to set picked under the lock wins. The timer is checked too, because
        // timerInvalidate drops it without setting picked.
        if (run->picked || !run->timer) return;
        run->picked = true;
        // Copied under the lock, so successes that arrive after this point are not considered.
        successes = run->successList;
        timer = std::move(run->timer);
    }
    QZConnectResultPtr chosen;
    // Stays empty when no test succeeded, so the callback then gets an empty list, unlike the
    // nullopt of the no-server path.
    std::vector<QZConnectResultPtr> reachable;
    if (!successes.empty()) {
        reachable = bubblingSort(successes);
        // Best score first; equal scores keep the order in which their tests succeeded.
        chosen = reachable.front();
        QZLogInfo("冒泡获取最优地址 : %s", masked(chosen->url).c_str());
    } else if (!run->cdnServers.empty()) {
        chosen = fallback(textOf(run->cdnServers, "url"), textOf(run->cdnServers, "type"));
        QZLogInfo("间接灾备到CDN地址:%s", masked(chosen->url).c_str());
    } else {
        chosen = fallback(run->pushUrl, run->cdnType.empty() ? "unknown" : run->cdnType);
        QZLogInfo("间接灾备到原始推流地址:%s", masked(chosen->url).c_str());
    }
    if (isTimer) {
        // connectTime is truncated to whole milliseconds for the log; fallbacks log 0.
        QZLogInfo("定时器回调触发: %s %s %ld", masked(chosen->url).c_str(), chosen->cdnType.c_str(),
                  static_cast<long>(chosen->connectTime));
    }
    // Invalidation and the callback run outside the lock, on the thread that picked: the timer's,
    // a test queue or the caller's.
    timer->invalidate();
    if (run->block) run->block(chosen, reachable);
}

// Returns a sorted copy and leaves the input untouched. Strict > swaps only a strictly better
// right neighbour, which keeps equal scores in order, and each pass settles the lowest remaining
// score at the end. Example: scores 1000a, 2000, 1000b become 2000, 1000a, 1000b.
std::vector<QZConnectResultPtr> QZCDNStrategy::bubblingSort(const std::vector<QZConnectResultPtr>& list) {
    std::vector<QZConnectResultPtr> sorted = list;
    const size_t n = sorted.size();
    for (size_t pass = 0; pass + 1 < n; ++pass) {
        for (size_t i = 0; i + 1 < n - pass; ++i) {
            // A score that is not a number compares false and never moves.
            if (score(sorted[i + 1]) > score(sorted[i])) std::swap(sorted[i], sorted[i + 1]);
        }
    }
    return sorted;
}

void QZCDNStrategy::timerInvalidate() {
    std::shared_ptr<QZTimer> timer;
    {
        std::lock_guard lock(mutex_);
        // Moving the timer out also cancels the run's pick, because pick returns on a null timer.
        if (run_) timer = std::move(run_->timer);
    }
    if (timer) timer->invalidate();
}

// ---------------------------------------------------------------- properties

json QZCDNStrategy::rtmpServers() const {
    // Each accessor copies its value out under the lock and gives an empty default before the
    // first run.
    std::lock_guard lock(mutex_);
    return run_ ? run_->rtmpServers : json();
}
json QZCDNStrategy::cdnServers() const {
    std::lock_guard lock(mutex_);
    return run_ ? run_->cdnServers : json();
}
std::string QZCDNStrategy::pushUrl() const {
    std::lock_guard lock(mutex_);
    return run_ ? run_->pushUrl : std::string();
}
std::string QZCDNStrategy::cdnType() const {
    std::lock_guard lock(mutex_);
    return run_ ? run_->cdnType : std::string();
}
std::vector<QZConnectResultPtr> QZCDNStrategy::addressSuccessList() const {
    std::lock_guard lock(mutex_);
    return run_ ? run_->successList : std::vector<QZConnectResultPtr>();
}
std::vector<QZConnectResultPtr> QZCDNStrategy::addressFailedList() const {
    std::lock_guard lock(mutex_);
    return run_ ? run_->failedList : std::vector<QZConnectResultPtr>();
}
std::shared_ptr<QZTimer> QZCDNStrategy::timer() const {
    std::lock_guard lock(mutex_);
    // Null once the run has picked or was invalidated.
    return run_ ? run_->timer : nullptr;
}
bool QZCDNStrategy::isFirstFire() const {
    std::lock_guard lock(mutex_);
    return run_ ? run_->isFirstFire : false;
}
