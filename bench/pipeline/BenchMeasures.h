#pragma once
// Measures shared by the pipeline benchmarks.

#include <optional>
#include <string>
#include <vector>

#include "tests/support/rtmp/RtmpTestServer.h"

// User plus system CPU seconds of RUSAGE_SELF or RUSAGE_CHILDREN so far.
double cpuSeconds(int who);

// The p-quantile (0..1, nearest rank) of the values; 0 when there are none.
double percentile(std::vector<double> values, double p);

// Runs ffmpeg with the arguments and answers the CPU seconds it took; negative (with ffmpeg's
// error text on stderr) when it failed.
double ffmpegCpuSeconds(const std::vector<std::string>& argv);

// The benchmark program's main: starts a private local RTMP server into `server` (from the state
// file), runs the registered benchmarks, stops the server and drops the send manager.
int runPipelineBenchmarks(int argc, char** argv, std::optional<trv::test::RtmpTestServer>& server,
                          const char* stateFile);
