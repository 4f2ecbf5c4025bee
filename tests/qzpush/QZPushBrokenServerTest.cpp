// qzpush against servers that fail after the connection: it ends soon after the library's error,
// with the exit code of a push that never went live, the library's message and the cause beneath it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string>

#include "tests/qzpush/QZPushEnvironment.h"
#include "tests/support/EventWait.h"
#include "tests/support/rtmp/FakeRtmpServer.h"
#include "tests/support/rtmp/LoopbackListener.h"
#include "tests/support/rtmp/ProcessRunner.h"

namespace {

using trv::test::FakeRtmpServer;
using Clock = std::chrono::steady_clock;

struct BrokenServer {
    const char* name;
    FakeRtmpServer::Mode mode;
    int exitCode;
    const char* message;  // the line qzpush prints for the library's error
    const char* cause;    // the cause line
    int maxSeconds;       // from the library's first log line to its error (its own limit for this failure)
};

void PrintTo(const BrokenServer& c, std::ostream* os) { *os << c.name; }

trv::test::ProcessResult runQzpush(const std::string& url, Clock::duration* took,
                                   std::chrono::system_clock::time_point* ended) {
    // The library's data folder of the child stays inside the build.
    trv::test::UseQzpushEnvironment();
    const auto started = Clock::now();
    // A push of 600 s: one that ends within the process limit ended on the failure, not on its time.
    auto result = trv::test::RunProcess({QZPUSH_BINARY, "--url", url, "--duration", "600", "--preset", "0"},
                                        trv::test::eventWait(std::chrono::seconds(60)));
    *took = Clock::now() - started;
    *ended = std::chrono::system_clock::now();
    return result;
}

// Local wall-clock time of the first line of the library's log and of the last error it made
// ("... failWithError | ..." log lines).
struct LogTimes {
    std::optional<std::chrono::system_clock::time_point> first;
    std::optional<std::chrono::system_clock::time_point> lastError;
};

LogTimes logTimes(const std::string& logPath) {
    std::ifstream in(logPath);
    std::string line;
    LogTimes times;
    while (std::getline(in, line)) {
        if (line.size() < 23) continue;
        std::tm tm{};
        std::istringstream stamp(line.substr(0, 19));
        stamp >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
        if (stamp.fail()) continue;
        tm.tm_isdst = -1;
        const auto at = std::chrono::system_clock::from_time_t(std::mktime(&tm)) +
                        std::chrono::milliseconds(std::atoi(line.substr(20, 3).c_str()));
        if (!times.first) times.first = at;
        if (line.find("failWithError |") != std::string::npos) times.lastError = at;
    }
    return times;
}

void expectOutcome(const trv::test::ProcessResult& run, Clock::duration took,
                   std::chrono::system_clock::time_point ended, int exitCode, const std::string& message,
                   const std::string& cause, int maxSeconds) {
    const std::string all = run.out + run.err;
    const double seconds = std::chrono::duration<double>(took).count();
    ::testing::Test::RecordProperty("seconds", std::to_string(seconds));
    std::printf("qzpush ended with %d after %.1f s:\n%s\n", run.exitCode, seconds, run.err.c_str());
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, exitCode);
    EXPECT_NE(all.find(message), std::string::npos) << all;
    EXPECT_NE(all.find("qzpush: cause: " + cause), std::string::npos) << all;
    EXPECT_EQ(all.find("did not go live"), std::string::npos) << "the start wait must see the library's error";
    // The library log of a failed push is kept, and named.
    const std::string marker = "qzpush: the library log is kept in ";
    const auto at = run.err.find(marker);
    ASSERT_NE(at, std::string::npos) << run.err;
    const auto start = at + marker.size();
    const std::string log = run.err.substr(start, run.err.find('\n', start) - start);
    ASSERT_TRUE(std::filesystem::exists(log));
    // The library gives up within its own limit, from its first log line (the process start before
    // it, several seconds for a sanitizer build on a loaded machine, is not the library's).
    const auto times = logTimes(log);
    ASSERT_TRUE(times.lastError) << "no error line in " << log;
    const double toError = std::chrono::duration<double>(*times.lastError - *times.first).count();
    std::printf("the library's error came %.1f s after its first log line\n", toError);
    EXPECT_LT(toError, maxSeconds * trv::test::kEventWaitFactor);
    // qzpush ends soon after the library made its error (the log's last error line): about 2 s in a
    // plain build; a loaded 2-core machine took 11 s with the sanitizers, as qzpush waits up to 10 s
    // for the capture object's release before it exits. A qzpush that sat out its push time would run
    // into the process limit.
    const double after = std::chrono::duration<double>(ended - *times.lastError).count();
    std::printf("qzpush ended %.1f s after the library's error\n", after);
    EXPECT_LT(after, 20.0 * trv::test::kEventWaitFactor);
}

// The library's message for a push whose pipeline failed to set its stream up.
// None of these pushes goes live: qzpush ends with 3, "the push could not start".
// The messages are the English ones of the table beside the program.
const char* kNotStarted = "qzpush: the push could not start: the push failed, please push again";

class QZPushBrokenServer : public ::testing::TestWithParam<BrokenServer> {};

TEST_P(QZPushBrokenServer, EndsSoonWithTheLibrarysMessageAndCause) {
    const BrokenServer c = GetParam();
    auto server = FakeRtmpServer::start({c.mode});
    ASSERT_TRUE(server);
    Clock::duration took{};
    std::chrono::system_clock::time_point ended;
    const auto run = runQzpush(server->url(), &took, &ended);
    expectOutcome(run, took, ended, c.exitCode, c.message, c.cause, c.maxSeconds);
}

INSTANTIATE_TEST_SUITE_P(
    Table, QZPushBrokenServer,
    ::testing::Values(
        BrokenServer{"publish_rejected", FakeRtmpServer::Mode::RefusePublish, 3, kNotStarted,
                     "the server answered NetStream.Publish.BadName", 20},
        BrokenServer{"connect_rejected", FakeRtmpServer::Mode::RefuseConnect, 3, kNotStarted,
                     "the server answered NetConnection.Connect.Rejected", 20},
        BrokenServer{"closed_after_handshake", FakeRtmpServer::Mode::CloseAfterHandshake, 3, kNotStarted,
                     "Connection reset by peer (errno 104)", 20},
        // Not RTMP, or beyond what the client takes: the connect or publish ends at once with what the
        // server did.
        BrokenServer{"garbage_handshake", FakeRtmpServer::Mode::GarbageHandshake, 3, "qzpush: server unreachable: ",
                     "the server does not speak RTMP: its handshake answered version 72, not 3", 20},
        BrokenServer{"wrong_version", FakeRtmpServer::Mode::WrongVersion, 3, "qzpush: server unreachable: ",
                     "the server does not speak RTMP: its handshake answered version 99, not 3", 20},
        BrokenServer{"huge_chunk_size", FakeRtmpServer::Mode::HugeChunkSize, 3, kNotStarted,
                     "the server set a chunk size of 2147483648 bytes; the client takes 1 to 2147483647", 20},
        BrokenServer{"huge_message", FakeRtmpServer::Mode::HugeMessage, 3, kNotStarted,
                     "the server sent a message of 16777215 bytes; the client takes at most 1048576", 20}),
    [](const auto& info) { return std::string(info.param.name); });

// A closed port: the start road refuses at once, with the errno beneath.
TEST(QZPushBrokenServers, RefusedPortEndsAtOnceWithTheErrno) {
    trv::test::LoopbackListener listener;
    const uint16_t port = listener.port();
    listener.close();
    Clock::duration took{};
    std::chrono::system_clock::time_point ended;
    const auto run = runQzpush("rtmp://127.0.0.1:" + std::to_string(port) + "/live/refused", &took, &ended);
    expectOutcome(run, took, ended, 3, "qzpush: server unreachable: cannot connect to the server", "Connection refused (errno 111)", 20);
}

} // namespace
