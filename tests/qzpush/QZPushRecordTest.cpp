// qzpush's --record when things go wrong: a disk that fills up ends the run at once with the write
// error, and a recording whose process is killed plays up to its last fragments.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/qzpush/QZPushEnvironment.h"
#include "tests/support/EventWait.h"
#include "tests/support/rtmp/Ffprobe.h"
#include "tests/support/rtmp/ProcessRunner.h"
#include "tests/support/rtmp/RtmpTestServer.h"
#include "tests/support/rtmp/SmallDisk.h"

// Declared so that posix_spawn below can give the child this process's environment, which carries
// the TMPDIR and XDG_DATA_HOME that UseQzpushEnvironment sets.
extern char** environ;

namespace {

using trv::test::RtmpTestServer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::vector<std::string> pushArgs(const RtmpTestServer& server, const std::string& stream, const std::string& record,
                                  const char* seconds) {
    // Every run in this file builds its arguments here, so the environment is always set before a
    // child starts, whether it is started by RunProcess or by posix_spawn.
    trv::test::UseQzpushEnvironment();
    return {QZPUSH_BINARY, "--url", server.publishUrl(stream), "--duration", seconds, "--preset", "0",
            "--encoder",   "sw",    "--record",                record};
}

// The fragments written so far.
size_t fragments(const std::string& path) {
    // A fragmented MP4 gets one top-level moof box for each fragment, so this count grows as
    // qzpush writes the recording.
    const auto boxes = trv::test::Mp4TopLevelBoxes(path);
    return static_cast<size_t>(std::count(boxes.begin(), boxes.end(), "moof"));
}

// A fresh temporary folder, removed with what is in it when the test ends.
class ScratchFolder {
public:
    // The folder is named by the same helper that names the streams, so each ScratchFolder gets
    // its own folder.
    explicit ScratchFolder(const std::string& prefix)
        : path_(std::filesystem::temp_directory_path() / trv::test::UniqueStreamName(prefix)) {
        std::filesystem::create_directories(path_);
    }
    ~ScratchFolder() {
        // This uses the error_code overload, so a failed removal is ignored instead of throwing
        // from a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

class QZPushRecord : public ::testing::Test {
protected:
    void SetUp() override {
        // Without the nginx fixture, the ASSERT fails SetUp, and gtest then skips the test body,
        // which would otherwise use an empty server_.
        auto found = RtmpTestServer::fromFixture();
        ASSERT_TRUE(found) << "nginx fixture not running";
        server_ = *found;
    }
    std::optional<RtmpTestServer> server_;
};

TEST_F(QZPushRecord, FullDiskEndsTheRunWhenItHappensWithTheWriteError) {
    // A 96 KiB disk fills long before a 600 s push ends. When no such disk can be mounted, the
    // test is skipped instead of failed.
    trv::test::SmallDisk disk(96 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "no small disk to fill: " << disk.error();
    const std::string record = disk.file("rec.mp4");
    const auto started = Clock::now();
    // A push of 600 s: one that ends within the process limit ended on the failure, not on its time.
    const auto run = trv::test::RunProcess(pushArgs(*server_, trv::test::UniqueStreamName("full"), record, "600"),
                                           trv::test::eventWait(110s));
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("qzpush ended with %d after %.1f s:\n%s%s\n", run.exitCode, seconds, run.out.c_str(), run.err.c_str());
    EXPECT_FALSE(run.timedOut);
    // Exit code 4 is expected for a failed recording, where the broken-server tests expect 3 for a
    // push that never started.
    EXPECT_EQ(run.exitCode, 4);
    EXPECT_NE(run.err.find("qzpush: the recording failed: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(record), std::string::npos) << "the message names the file";
    EXPECT_NE(run.err.find("qzpush: cause: No space left on device (errno 28)"), std::string::npos) << run.err;
}

TEST_F(QZPushRecord, KilledRecordingPlaysUpToItsLastFragment) {
    const ScratchFolder folder("qzpush-kill");
    const std::string record = folder.file("rec.mp4");
    const std::string output = folder.file("qzpush.out");
    const auto args = pushArgs(*server_, trv::test::UniqueStreamName("killed"), record, "600");
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output goes to a file, with stderr duplicated onto it, so nothing has to drain a pipe while
    // the loop polls. The file is shown when an assertion fails.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);

    // Four fragments (a key frame each 15 frames at 20 fps: about 3 s of recording), then SIGKILL.
    // A safety bound: on a loaded 2-core machine a whole 3 s push of qzpush took 56 s.
    const auto deadline = Clock::now() + trv::test::eventWait(150s);
    int status = 0;
    bool ended = false;
    // The loop stops at four fragments, at the deadline, or when the child exits. The fragment
    // count is checked first, so reaching four leaves ended false. The assignment records an exit,
    // and the WNOHANG wait reaps that child.
    while (fragments(record) < 4 && Clock::now() < deadline && !(ended = ::waitpid(pid, &status, WNOHANG) == pid)) {
        std::this_thread::sleep_for(100ms);
    }
    // This is counted before the kill, so written is what the recording held while the process was
    // still alive.
    const size_t written = fragments(record);
    ASSERT_FALSE(ended) << "qzpush ended on its own:\n" << std::ifstream(output).rdbuf();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    // This checks that the child died by a signal and did not exit on its own between the poll and
    // the kill.
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_GE(written, 4u) << std::ifstream(output).rdbuf();

    const auto seconds = trv::test::FfprobeStreamDurations(record);
    ASSERT_TRUE(seconds.count("video") && seconds.count("audio")) << "the killed recording does not play";
    std::printf("killed after %zu fragments: video %.2f s, audio %.2f s on disk\n", written, seconds.at("video"),
                seconds.at("audio"));
    // Four fragments of 15 frames at 20 fps come to about 3 s, so 2 s leaves room for a last
    // fragment that was cut off.
    EXPECT_GE(seconds.at("video"), 2.0);
    EXPECT_GE(seconds.at("audio"), 2.0);
    // With -v error and the null muxer, exit code 0 means ffmpeg decoded the whole killed file.
    const auto decoded = trv::test::RunProcess({"ffmpeg", "-nostdin", "-v", "error", "-i", record, "-f", "null", "-"}, 60s);
    EXPECT_EQ(decoded.exitCode, 0) << decoded.err;
}

// A normal stop: the fragmented file decodes without a word.
TEST_F(QZPushRecord, StoppedRecordingDecodesCleanly) {
    const ScratchFolder folder("qzpush-rec");
    const std::string record = folder.file("rec.mp4");
    const auto run = trv::test::RunProcess(pushArgs(*server_, trv::test::UniqueStreamName("rec"), record, "3"),
                                           trv::test::eventWait(60s));
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_GE(fragments(record), 1u);
    const auto seconds = trv::test::FfprobeStreamDurations(record);
    ASSERT_TRUE(seconds.count("video") && seconds.count("audio"));
    // An empty error text is stricter than the killed case, which checks only ffmpeg's exit code.
    EXPECT_EQ(trv::test::FfmpegDecodeErrors(record), "");
}

} // namespace
