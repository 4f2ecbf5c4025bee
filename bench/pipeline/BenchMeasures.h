#pragma once
// Measures shared by the pipeline benchmarks.

#include <string>
#include <vector>

// User plus system CPU seconds of RUSAGE_SELF or RUSAGE_CHILDREN so far.
double cpuSeconds(int who);

// The p-quantile (0..1, nearest rank) of the values; 0 when there are none.
double percentile(std::vector<double> values, double p);

// Runs ffmpeg with the arguments and answers the CPU seconds it took; negative (with ffmpeg's
// error text on stderr) when it failed.
double ffmpegCpuSeconds(const std::vector<std::string>& argv);
