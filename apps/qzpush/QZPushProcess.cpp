/*
 * Runs a child program without a shell and collects what it writes to standard output within a
 * time limit. QZPushRunProcess makes a close-on-exec pipe, has posix_spawnp point the child's
 * stdout at the write end and its stderr at /dev/null, then reads the read end until end of file
 * or the deadline. That same deadline bounds the wait for the child's exit in waitFor; a child
 * still alive then is killed with SIGKILL and reaped, which leaves exitCode at -1.
 */
#include "apps/qzpush/QZPushProcess.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

// Builds the null-terminated char* array that posix_spawnp expects; the pointers borrow from
// argv's strings, so argv must outlive the returned vector.
std::vector<char*> argvOf(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& arg : argv) out.push_back(const_cast<char*>(arg.c_str()));
    out.push_back(nullptr);
    return out;
}

// Waits for the child; false when it was still running at the deadline.
bool waitFor(pid_t pid, std::chrono::steady_clock::time_point deadline, int* status) {
    // Polls with WNOHANG every 20 ms instead of blocking, so the deadline can end the wait; a
    // waitpid error also counts as finished.
    for (;;) {
        const pid_t done = waitpid(pid, status, WNOHANG);
        if (done == pid) return true;
        if (done < 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace

QZPushProcessResult QZPushRunProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    QZPushProcessResult result;
    int pipeFds[2];
    if (argv.empty() || pipe2(pipeFds, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    auto args = argvOf(argv);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end at once, so read sees end of file as soon as the child, the
    // only writer left, exits or closes stdout.
    close(pipeFds[1]);
    if (spawned != 0) {
        close(pipeFds[0]);
        return result;
    }
    result.started = true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd fd{pipeFds[0], POLLIN, 0};
        // A poll time-out or a poll error ends reading; the time left is recomputed on each pass,
        // so the whole loop keeps to one deadline.
        if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = read(pipeFds[0], buffer, sizeof(buffer));
        if (n <= 0) break;
        result.out.append(buffer, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    // If reading used up the time, the deadline has already passed and waitFor checks the child
    // only once before it is killed.
    if (!waitFor(pid, deadline, &status)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return result;
    }
    // A child ended by a signal also leaves exitCode at -1.
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}
