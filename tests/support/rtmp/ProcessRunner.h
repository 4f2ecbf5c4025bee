#pragma once
// Runs a program (no shell) with a time limit and collects its exit status and output.

#include <chrono>
#include <string>
#include <vector>

namespace trv::test {

struct ProcessResult {
    bool started = false;
    bool timedOut = false;
    int exitCode = -1;  // -1 when it did not exit normally
    std::string out;
    std::string err;
};

ProcessResult RunProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

} // namespace trv::test
