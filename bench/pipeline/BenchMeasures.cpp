/*
 * Provides the CPU-time, percentile and ffmpeg measures, plus the main driver that the pipeline
 * benchmarks share. A caller reads cpuSeconds before and after its own work, and ffmpegCpuSeconds
 * brackets one ffmpeg child between two children reads. runPipelineBenchmarks starts the server
 * before any benchmark runs, then stops it and drops the send manager afterwards.
 */
#include "BenchMeasures.h"

#include <benchmark/benchmark.h>

#include "TRVCoder/TRVAVSendManager.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "tests/support/rtmp/ProcessRunner.h"

double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // Nearest rank works on a sorted copy: with 5 values and p = 0.5, ceil(2.5) = 3 gives index 2,
    // the median.
    const auto index = static_cast<size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
    return values[std::min(index, values.size() - 1)];
}

double ffmpegCpuSeconds(const std::vector<std::string>& argv) {
    const double before = cpuSeconds(RUSAGE_CHILDREN);
    const auto run = trv::test::RunProcess(argv, std::chrono::minutes(5));
    if (run.exitCode != 0) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", run.err.c_str());
        return -1;
    }
    return cpuSeconds(RUSAGE_CHILDREN) - before;
}

int runPipelineBenchmarks(int argc, char** argv, std::optional<trv::test::RtmpTestServer>& server,
                          const char* stateFile) {
    server = trv::test::RtmpTestServer::startPrivate(stateFile);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (server) server->stopPrivate();
    TRVAVSendManager::destoryInstance();
    return 0;
}
