#pragma once
// Child programs of the sample application (ffprobe, ffmpeg), started without a shell.

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

struct QZPushProcessResult {
    bool started = false;
    int exitCode = -1;  // -1 when it did not exit normally or ran out of time
    std::string out;
};

// Runs the program to its end (killed after the time-out) and collects its standard output.
QZPushProcessResult QZPushRunProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// A program left running in the background with its output discarded.
class QZPushBackgroundProcess {
public:
    explicit QZPushBackgroundProcess(const std::vector<std::string>& argv);
    ~QZPushBackgroundProcess();
    QZPushBackgroundProcess(const QZPushBackgroundProcess&) = delete;
    QZPushBackgroundProcess& operator=(const QZPushBackgroundProcess&) = delete;
    bool running() const { return pid_ > 0; }
    // Asks it to finish (SIGINT) and waits for it, killing it after the time-out.
    void finish(std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
};
