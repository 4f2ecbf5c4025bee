#pragma once
// Child programs of the sample application (ffprobe), started without a shell.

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
