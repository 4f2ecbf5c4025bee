/*
 * Tests the network-diagnosis path from command text to delivered results.
 * TRVDiagnoseCommand::parse turns a string or JSON entry into a typed probe, or refuses it and
 * gives a reason. TRVProbeProcess runs a program found by absolute path with an argument vector,
 * under limits on time and output. TRVNetworkDiagnoser takes the "cmds" array of an answer, runs
 * the accepted probes on its own dispatch queue and delivers one result array. It hands
 * continuous-ping entries to a separate request callback instead of reporting them.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "TRVBasicModuleFramework/TRVDiagnoseCommand.h"
#include "TRVBasicModuleFramework/TRVNetworkDiagnoser.h"
#include "TRVBasicModuleFramework/TRVProbeProcess.h"
#include "tests/support/rtmp/LoopbackListener.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Upper bound for every wait on an asynchronous callback, so a callback that never fires fails an
// assertion instead of hanging the test.
constexpr auto kWait = std::chrono::seconds(15);

using Listener = trv::test::LoopbackListener;

TEST(TRVDiagnoseCommandTest, ReadsKnownProbesAndRefusesEverythingElse) {
    struct Case {
        json entry;
        bool accepted;
        TRVDiagnoseKind kind = TRVDiagnoseKind::Ping;
        std::string host = {};
        uint16_t port = 1935;
        int count = 4;
    };
    // Accepted rows cover string forms and the JSON keys "type"/"url", "ip"/"count" and "cmd". A
    // URL contributes only its host, and "[::1]:19350" must give host "::1" and port 19350. A
    // count given as the string "2" still parses to 2.
    const std::vector<Case> cases = {
        {"ping -c 3 example.com", true, TRVDiagnoseKind::Ping, "example.com", 1935, 3},
        {"ping 10.1.2.3", true, TRVDiagnoseKind::Ping, "10.1.2.3"},
        {"ping -t example.com", true, TRVDiagnoseKind::ContinuousPing, "example.com"},
        {"traceroute rtmp://push.example.com/live/s", true, TRVDiagnoseKind::Traceroute, "push.example.com"},
        {"nslookup example.com.", true, TRVDiagnoseKind::DnsLookup, "example.com."},
        {"tcp 127.0.0.1 8080", true, TRVDiagnoseKind::TcpConnect, "127.0.0.1", 8080},
        {json{{"type", "tcp"}, {"url", "rtmp://[::1]:19350/live"}}, true, TRVDiagnoseKind::TcpConnect, "::1", 19350},
        {json{{"type", "ping"}, {"ip", "::1"}, {"count", "2"}}, true, TRVDiagnoseKind::Ping, "::1", 1935, 2},
        {json{{"cmd", "dig example.com"}}, true, TRVDiagnoseKind::DnsLookup, "example.com"},
        // Shell syntax, options and unknown kinds never become a probe.
        {"ping 127.0.0.1; touch /tmp/x", false},
        {"ping $(reboot)", false},
        {"ping `id`", false},
        {"ping -c 4 example.com | nc evil 1", false},
        {"ping example.com&&ls", false},
        {"ping -f example.com", false},
        {"ping -c 1000 example.com", false},
        {"rm -rf /", false},
        {"curl http://example.com", false},
        {json{{"type", "exec"}, {"host", "127.0.0.1"}}, false},
        {json{{"type", "ping"}, {"host", "-oProxyCommand=x"}}, false},
        {json{{"type", "ping"}, {"host", "a b"}}, false},
        {json{{"type", "tcp"}, {"host", "127.0.0.1"}, {"port", 0}}, false},
        {json{{"type", "ping"}}, false},
        {"ping ../../etc/passwd", false},
        {"tcp file:///etc/passwd", false},
        {42, false},
    };
    for (const auto& c : cases) {
        std::string reason;
        auto command = TRVDiagnoseCommand::parse(c.entry, &reason);
        ASSERT_EQ(command.has_value(), c.accepted) << c.entry.dump();
        // Every refusal must fill the reason out-parameter, so an empty reason fails even when the
        // refusal itself was expected.
        if (!command) {
            EXPECT_FALSE(reason.empty());
            continue;
        }
        EXPECT_EQ(command->kind, c.kind) << c.entry.dump();
        EXPECT_EQ(command->host, c.host) << c.entry.dump();
        EXPECT_EQ(command->port, c.port) << c.entry.dump();
        EXPECT_EQ(command->count, c.count) << c.entry.dump();
    }
}

TEST(TRVProbeProcessTest, PassesArgumentsVerbatimAndBoundsTimeAndOutput) {
    auto echo = TRVProbeProcess::findProgram({"/usr/bin/echo", "/bin/echo"});
    ASSERT_TRUE(echo);
    // The shell metacharacters come back literally, which shows the arguments reach echo as
    // separate argv entries with no shell in between.
    auto plain = TRVProbeProcess::run(*echo, {"echo", "a;b", "$(id)", "`x`"}, std::chrono::seconds(5), 1024);
    EXPECT_TRUE(plain.exited);
    EXPECT_EQ(plain.exitCode, 0);
    EXPECT_EQ(plain.output, "a;b $(id) `x`\n");

    auto yes = TRVProbeProcess::findProgram({"/usr/bin/yes", "/bin/yes"});
    ASSERT_TRUE(yes);
    // yes fills the 4096-byte cap long before 300 ms, so the run must report both timeout and
    // truncation, and the output must be exactly the cap.
    auto endless = TRVProbeProcess::run(*yes, {"yes"}, std::chrono::milliseconds(300), 4096);
    EXPECT_TRUE(endless.timedOut);
    EXPECT_TRUE(endless.truncated);
    EXPECT_EQ(endless.output.size(), 4096u);

    auto sleeper = TRVProbeProcess::findProgram({"/usr/bin/sleep", "/bin/sleep"});
    ASSERT_TRUE(sleeper);
    auto start = std::chrono::steady_clock::now();
    // The cancel predicate answers true at once, so the 30-second sleep must be cut off well under
    // the 5-second bound checked next.
    auto cancelled = TRVProbeProcess::run(*sleeper, {"sleep", "30"}, std::chrono::seconds(30), 1024, [] { return true; });
    EXPECT_TRUE(cancelled.cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    // run refuses a program path that is not absolute. findProgram skips relative and missing
    // candidates and returns empty when none is left.
    EXPECT_FALSE(TRVProbeProcess::run("echo", {"echo"}, std::chrono::seconds(1), 16).started);  // not absolute
    EXPECT_FALSE(TRVProbeProcess::findProgram({"relative/ping", "/no/such/program"}));
}

class TRVNetworkDiagnoserTest : public ::testing::Test {
protected:
    // Destroying the shared diagnoser after each test gives the next test a fresh instance.
    void TearDown() override { TRVNetworkDiagnoser::destoryInstance(); }
};

TEST_F(TRVNetworkDiagnoserTest, RunsProbesOnItsQueueAndReportsRefusedCommands) {
    Listener open;
    Listener closed;
    const uint16_t closedPort = closed.port();
    // The port is taken from a listener and then closed, so a later TCP probe to it gets a refused
    // connection.
    closed.close();
    // Per-process file path. It would appear only if the text after ';' in the injected ping were
    // ever executed.
    std::string marker = (fs::temp_directory_path() / ("trv_diag_marker_" + std::to_string(getpid()))).string();

    json answer = {{"cmds", json::array({
                                json{{"type", "tcp"}, {"host", "127.0.0.1"}, {"port", open.port()}},
                                "ping 127.0.0.1; touch " + marker,
                                json{{"type", "exec"}, {"host", "127.0.0.1"}},
                                "tcp 127.0.0.1 " + std::to_string(closedPort),
                                "dns 127.0.0.1",
                                json{{"type", "continuous_ping"}, {"host", "127.0.0.1"}, {"count", 1}, {"rounds", 2}},
                            })}};
    std::promise<std::pair<json, std::string>> delivered;
    std::vector<json> pingRequests;
    auto diagnoser = TRVNetworkDiagnoser::shareInstance();
    // The result callback records the label of the queue it runs on, which shows delivery happens
    // on the diagnoser's own queue.
    diagnoser->startNetworkDiagnoser(
        answer, [&](const json& request) { pingRequests.push_back(request); },
        [&](const json& results) { delivered.set_value({results, dispatch_current_queue_label()}); });

    auto future = delivered.get_future();
    ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
    auto [results, label] = future.get();
    EXPECT_EQ(label, "com.zembrix.trv.networkDiagnoser");
    ASSERT_EQ(results.size(), 5u) << results.dump(2);
    EXPECT_EQ(results[0]["status"], "success");
    EXPECT_EQ(results[0]["type"], "tcp");
    EXPECT_EQ(results[1]["status"], "refused");
    // A refused result echoes the original entry back under "cmd".
    EXPECT_EQ(results[1]["cmd"], answer["cmds"][1]);
    EXPECT_EQ(results[2]["status"], "refused");
    EXPECT_EQ(results[3]["status"], "failure");
    EXPECT_EQ(results[4]["status"], "success");
    EXPECT_EQ(results[4]["addresses"], json::array({"127.0.0.1"}));
    EXPECT_FALSE(fs::exists(marker));

    ASSERT_EQ(pingRequests.size(), 1u);
    EXPECT_EQ(pingRequests[0], (json{{"type", "continuous_ping"}, {"host", "127.0.0.1"}, {"count", 1}, {"rounds", 2}}));
}

// A host containing ';' is refused through the same callback that would carry a round. A valid
// one-round request then delivers round 1 with its target.
TEST_F(TRVNetworkDiagnoserTest, ContinuousPingDeliversRoundsAndRefusesBadRequests) {
    auto diagnoser = TRVNetworkDiagnoser::shareInstance();

    std::promise<json> refusedResult;
    diagnoser->startContinuousPingDiagnoser(json{{"type", "continuous_ping"}, {"host", "x;reboot"}},
                                            [&](const json& r) { refusedResult.set_value(r); });
    auto refusedFuture = refusedResult.get_future();
    ASSERT_EQ(refusedFuture.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(refusedFuture.get()["status"], "refused");

    std::promise<json> round;
    diagnoser->startContinuousPingDiagnoser(json{{"type", "continuous_ping"}, {"host", "127.0.0.1"}, {"count", 1}, {"rounds", 1}},
                                            [&](const json& r) { round.set_value(r); });
    auto roundFuture = round.get_future();
    ASSERT_EQ(roundFuture.wait_for(kWait), std::future_status::ready);
    json result = roundFuture.get();
    EXPECT_EQ(result["round"], 1);
    EXPECT_EQ(result["target"], "127.0.0.1");
    // The ping program may be missing or ICMP may be blocked, so the status is only checked when a
    // ping program exists, and either outcome counts.
    bool havePing = TRVProbeProcess::findProgram({"/usr/bin/ping", "/bin/ping"}).has_value();
    // Whether ICMP is allowed here varies; that the probe ran is what counts.
    if (havePing) {
        EXPECT_TRUE(result["status"] == "success" || result["status"] == "failure") << result.dump();
    }
}

TEST_F(TRVNetworkDiagnoserTest, StoppedDiagnosisDeliversNothingAndLaterOnesStillRun) {
    Listener open;
    auto diagnoser = TRVNetworkDiagnoser::shareInstance();
    std::atomic<bool> stoppedRunDelivered{false};
    json first = {{"cmds", json::array({"ping -t 127.0.0.1", "ping -c 10 127.0.0.1"})}};
    // The continuous-ping request comes from inside the run, so the stop lands while it runs.
    std::promise<void> stopped;
    diagnoser->startNetworkDiagnoser(
        first,
        [&](const json&) {
            // Stopping from the continuous-ping request callback makes the stop land while the
            // first run is still in progress.
            diagnoser->stopNetworkDiagnoser();
            stopped.set_value();
        },
        [&](const json&) { stoppedRunDelivered = true; });
    ASSERT_EQ(stopped.get_future().wait_for(kWait), std::future_status::ready);

    // Started after the stop: runs once the stopped run has ended.
    std::promise<json> later;
    json second = {{"cmds", json::array({"tcp 127.0.0.1 " + std::to_string(open.port())})}};
    // This run is queued behind the stopped one, so its result arriving also means the stopped run
    // has ended. That makes the stoppedRunDelivered check below meaningful.
    diagnoser->startNetworkDiagnoser(second, {}, [&](const json& results) { later.set_value(results); });
    auto future = later.get_future();
    ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(future.get()[0]["status"], "success");
    EXPECT_FALSE(stoppedRunDelivered);
}

TEST_F(TRVNetworkDiagnoserTest, AnswerWithoutCommandsStartsNothingAndInstancesAreFreshAfterDestroy) {
    auto first = TRVNetworkDiagnoser::shareInstance();
    bool called = false;
    // Neither an answer with no "cmds" key nor one with an empty array may start a run or call the
    // result callback.
    first->startNetworkDiagnoser(json{{"speedTest", true}}, {}, [&](const json&) { called = true; });
    first->startNetworkDiagnoser(json{{"cmds", json::array()}}, {}, [&](const json&) { called = true; });
    TRVNetworkDiagnoser::destoryInstance();
    auto second = TRVNetworkDiagnoser::shareInstance();
    // After destoryInstance, shareInstance must return a new object, and repeated calls must
    // return that same object.
    EXPECT_NE(first, second);
    EXPECT_EQ(second, TRVNetworkDiagnoser::shareInstance());
    first.reset();  // waits for anything queued on the old queues
    EXPECT_FALSE(called);
}

}  // namespace
