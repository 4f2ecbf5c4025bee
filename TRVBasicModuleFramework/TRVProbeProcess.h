#pragma once
// Runs one diagnosis program (ping, traceroute) from a fixed absolute path with an argument
// vector: no shell, a clean environment, no inherited descriptors, standard output and error
// captured up to a size limit, and killed when its time is up or the caller cancels.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class TRVProbeProcess {
public:
    struct Result {
        bool started = false;
        bool exited = false;    // ended by itself (exitCode valid)
        int exitCode = -1;
        bool timedOut = false;
        bool cancelled = false;
        bool truncated = false;  // output was longer than the limit
        std::string output;
        std::string error;       // why it could not start
    };

    // The first of `candidates` (absolute paths) that exists and is executable.
    static std::optional<std::string> findProgram(const std::vector<std::string>& candidates);

    // Runs `program` (absolute path) with `arguments` (argv[0] first). `isCancelled` is polled
    // while the program runs.
    static Result run(const std::string& program, const std::vector<std::string>& arguments,
                      std::chrono::milliseconds timeout, size_t maxOutput,
                      const std::function<bool()>& isCancelled = {});
};
