/*
 * Builds push configurations from the library default and measures the process's CPU time for the
 * pipeline tests.
 */
#include "PipelineConfig.h"

#include "QZCommon/QZLiveStreamingParaCtxConfiguration.h"

namespace trv::test {

std::shared_ptr<QZLiveStreamingParaCtxConfiguration> MakeLiveStreamingConfig(int32_t streamType, bool syncTimestamp) {
    auto config = QZLiveStreamingParaCtxConfiguration::defaultLiveStreamingConfiguration();
    config->eOutStreamType = static_cast<QZOutputStreamType>(streamType);
    config->syncTimestamp = syncTimestamp;
    return config;
}

}  // namespace trv::test

#include <sys/resource.h>

namespace trv::test {

double ProcessCpuMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    // Sums user and system time; for example, 1 s plus 500000 µs gives 1000 + 500 = 1500 ms.
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

}  // namespace trv::test
