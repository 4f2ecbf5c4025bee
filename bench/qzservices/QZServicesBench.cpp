// The statistics reporter runs beside the media path, on the facade's statistics queue: a sample
// must cost well under a millisecond, and so must the sample that builds, compresses and queues
// the minute's report (the request itself runs on the HTTP session's own thread).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <limits>

#include "Platform/Foundation/NSPathUtilities.h"
#include "Platform/Foundation/NSUserDefaults.h"
#include "QZUpdateStaticts/QZUpdateStatistics.h"

namespace {

// A private documents folder, with the statistics endpoints on a loopback port nobody serves.
class BenchEnvironment {
public:
    BenchEnvironment() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qzservices-bench-XXXXXX").string();
        if (mkdtemp(pattern.data())) path_ = pattern;
        NSSetDocumentsDirectory(path_);
        auto defaults = NSUserDefaults::standardUserDefaults();
        defaults->setString("http://127.0.0.1:9/sdkstats/report/type=2?version=1", "tj_preference");
        defaults->setString("http://127.0.0.1:9/sdkstats/report/type=2?version=1", "hztj_preference");
    }
    ~BenchEnvironment() {
        NSSetDocumentsDirectory({});
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

private:
    std::filesystem::path path_;
};

QZStatistics sample() {
    QZStatistics s;
    s.videoSendFrameRate = 20;
    s.videoSendBitRate = 512000;
    s.videoSendWidth = 640;
    s.videoSendHeight = 360;
    s.videoSetFrameRate = 20;
    s.videoSetBitRate = 500000;
    s.audioSendBitRate = 64000;
    s.videoEncodeTime = 8;
    s.videoMuxAndSendTime = 2;
    s.audioEncodeTime = 1;
    s.audioMuxAndSendTime = 1;
    s.writeFrameTime = 1;
    s.videoSendBufferQueueCount = 3;
    s.audioSendBufferQueueCount = 2;
    s.tcpi_snd_cwnd = 10;
    s.tcpi_snd_ssthresh = 2147483647u;
    s.tcpi_txretransmitbytes = 0;
    return s;
}

// One sample that sends nothing.
void BM_StatisticsSample(benchmark::State& state) {
    BenchEnvironment environment;
    auto reporter = QZUpdateStatistics::initWithUpdateFrequency(std::numeric_limits<int32_t>::max(), "V3.3.0-ios",
                                                                "rtmp://push.live.zembrix.com/live/bench");
    QZStatistics s = sample();
    int inList = 0;
    for (auto _ : state) {
        reporter->setStatiscitsData(&s);
        if (++inList == 60) {
            state.PauseTiming();
            reporter->removeAll();
            inList = 0;
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_StatisticsSample)->Unit(benchmark::kMicrosecond);

// The 60th sample: the report is built, compressed and its request queued.
void BM_StatisticsMinuteReport(benchmark::State& state) {
    BenchEnvironment environment;
    auto reporter = QZUpdateStatistics::initWithUpdateFrequency(60, "V3.3.0-ios", "rtmp://push.live.zembrix.com/live/bench");
    QZStatistics s = sample();
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < 59; ++i) reporter->setStatiscitsData(&s);
        state.ResumeTiming();
        reporter->setStatiscitsData(&s);
    }
}
BENCHMARK(BM_StatisticsMinuteReport)->Unit(benchmark::kMicrosecond);

}  // namespace
