/*
 * Locates the RTMP server a test publishes to and waits on its recordings. Every instance comes
 * from fromStateFile(), which reads key=value lines for the port and record folder. fromFixture()
 * points it at the shared fixture's file, and startPrivate() first runs the fixture script to
 * start a server of its own. stopPrivate() later passes the remembered stateFile_ back to the same
 * script. waitForRecording() watches the record folder for the marker file that appears once a
 * stream's recording is closed.
 */
#include "tests/support/rtmp/RtmpTestServer.h"
#include "tests/support/EventWait.h"

#include "tests/support/rtmp/ProcessRunner.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace trv::test {

std::optional<RtmpTestServer> RtmpTestServer::fromStateFile(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    RtmpTestServer server;
    server.stateFile_ = path;
    std::string line;
    // Lines without '=' and unknown keys are ignored; a repeated key keeps its last value.
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (key == "port")
            server.port_ = std::atoi(value.c_str());
        else if (key == "record_dir")
            server.recordDir_ = value;
    }
    // atoi yields 0 for text that is not a number, so a bad or missing port rejects the file just
    // as a missing record_dir does.
    if (server.port_ <= 0 || server.recordDir_.empty())
        return std::nullopt;
    return server;
}

std::optional<RtmpTestServer> RtmpTestServer::fromFixture()
{
    const char* env = std::getenv("TRV_NGINX_RTMP_STATE");
    // An empty variable counts as unset.
    return fromStateFile(env && *env ? env : TRV_NGINX_RTMP_STATE_FILE);
}

std::optional<RtmpTestServer> RtmpTestServer::startPrivate(const std::string& stateFile)
{
    // Any nonzero exit code means no server; the state file is read only after the script
    // succeeded.
    const auto result = RunProcess({"bash", TRV_NGINX_RTMP_SCRIPT, "start", stateFile}, std::chrono::seconds(30));
    if (result.exitCode != 0)
        return std::nullopt;
    return fromStateFile(stateFile);
}

void RtmpTestServer::stopPrivate() const
{
    RunProcess({"bash", TRV_NGINX_RTMP_SCRIPT, "stop", stateFile_}, std::chrono::seconds(30));
}

std::string RtmpTestServer::publishUrl(const std::string& stream) const
{
    return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live/" + stream;
}

std::string RtmpTestServer::recordPath(const std::string& stream) const
{
    return recordDir_ + "/" + stream + ".flv";
}

bool RtmpTestServer::waitForRecording(const std::string& stream, std::chrono::milliseconds timeout) const
{
    const std::string marker = recordPath(stream) + ".done";
    // inotify only shortens the wait: if it cannot be created, the loop checks the marker once and
    // gives up.
    const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd >= 0)
        inotify_add_watch(fd, recordDir_.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB);
    const auto deadline = std::chrono::steady_clock::now() + eventWait(timeout);
    bool done = false;
    // The marker is tested before each wait, so one already present returns true without polling.
    while (!(done = std::filesystem::exists(marker))) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        if (fd < 0)
            break;
        pollfd p{fd, POLLIN, 0};
        // Every change in the folder wakes us; the slice only bounds a missed event.
        if (poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200))) > 0) {
            // Events are drained and discarded; only the marker's existence decides.
            char events[4096];
            while (read(fd, events, sizeof(events)) > 0) {
            }
        }
    }
    if (fd >= 0)
        close(fd);
    return done;
}

std::string UniqueStreamName(const std::string& prefix)
{
    static std::atomic<int> counter{0};
    // The process id separates parallel test processes and the counter separates calls within one,
    // giving names such as prefix_1234_1, then prefix_1234_2.
    return prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

} // namespace trv::test
