/*
 * Starts a program with posix_spawn and collects its combined standard output and error through a
 * pipe. run validates its input and builds the spawn file actions, the signal attributes and a
 * fixed environment. It then reads the pipe in short polling slices until end of file, a cancel or
 * the deadline, and finally reaps the child. The small RAII wrappers make every early return close
 * the pipe ends and destroy the spawn objects.
 */
#include "TRVBasicModuleFramework/TRVProbeProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() { posix_spawnattr_init(&attributes_); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

}  // namespace

std::optional<std::string> TRVProbeProcess::findProgram(const std::vector<std::string>& candidates) {
    for (const auto& path : candidates) {
        // Relative paths are skipped outright, so no search path ever decides which program runs.
        if (!path.empty() && path.front() == '/' && ::access(path.c_str(), X_OK) == 0) return path;
    }
    return std::nullopt;
}

TRVProbeProcess::Result TRVProbeProcess::run(const std::string& program, const std::vector<std::string>& arguments,
                                             std::chrono::milliseconds timeout, size_t maxOutput,
                                             const std::function<bool()>& isCancelled) {
    Result result;
    if (program.empty() || program.front() != '/' || arguments.empty()) {
        result.error = "invalid program";
        return result;
    }
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child; the dup2 actions below give the child fresh
    // copies on 1 and 2 that lack the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        result.error = std::strerror(errno);
        return result;
    }
    Descriptor readEnd(fds[0]), writeEnd(fds[1]);

    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), 1);
    posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), 2);
    // Every descriptor from 3 up is closed in the child, so only stdin, stdout and stderr survive.
    posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

    SpawnAttributes attributes;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(attributes.get(), &none);
    // An empty mask and default handlers for every signal keep the child from inheriting signals
    // this process blocks or ignores.
    posix_spawnattr_setsigdefault(attributes.get(), &all);
    posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    char pathVariable[] = "PATH=/usr/bin:/bin";
    char localeVariable[] = "LC_ALL=C";
    char* envp[] = {pathVariable, localeVariable, nullptr};

    pid_t pid = -1;
    int spawnError = posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), envp);
    // The parent must drop its write end at once: while any copy stays open here, read never sees
    // end of file and the loop runs until the deadline.
    writeEnd.reset();
    if (spawnError != 0) {
        result.error = std::strerror(spawnError);
        return result;
    }
    result.started = true;

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    bool killed = false;
    // stop sets the given outcome flag and sends SIGKILL at most once.
    auto stop = [&](bool& reason) {
        reason = true;
        if (!killed) ::kill(pid, SIGKILL);
        killed = true;
    };

    char buffer[4096];
    for (;;) {
        if (isCancelled && isCancelled()) {
            stop(result.cancelled);
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            stop(result.timedOut);
            break;
        }
        pollfd pfd{readEnd.get(), POLLIN, 0};
        // Short slices so that a cancel is seen soon.
        int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 100)));
        // A poll failure other than EINTR ends reading; the wait below still bounds the run by the
        // deadline.
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the program closed its output
        // Beyond maxOutput the data is still read and dropped, so a chatty program never blocks on
        // a full pipe. Example: maxOutput 5000 with 4096 bytes kept and a further 4096 read leaves
        // room 904, so 904 bytes are appended and truncated is set.
        size_t room = maxOutput > result.output.size() ? maxOutput - result.output.size() : 0;
        result.output.append(buffer, std::min(room, static_cast<size_t>(n)));
        if (static_cast<size_t>(n) > room) result.truncated = true;
    }

    // The output is closed; give the program until the deadline to exit.
    int status = 0;
    for (;;) {
        // After a kill the wait blocks, since SIGKILL cannot be caught. Otherwise it polls every
        // 10 ms so that the deadline and cancel are still checked.
        pid_t done = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) return result;  // reaped elsewhere
        if (Clock::now() >= deadline || (isCancelled && isCancelled())) {
            stop(Clock::now() >= deadline ? result.timedOut : result.cancelled);
            continue;
        }
        ::poll(nullptr, 0, 10);
    }
    // A killed program, or one ended by a signal, leaves exited false and exitCode at -1.
    if (!killed && WIFEXITED(status)) {
        result.exited = true;
        result.exitCode = WEXITSTATUS(status);
    }
    return result;
}
