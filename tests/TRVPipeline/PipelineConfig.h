#pragma once
// Push configurations for the pipeline tests. Made in a unit of their own: the configuration header
// and the engine's types header cannot share one translation unit.

#include <cstdint>
#include <memory>

class QZLiveStreamingParaCtxConfiguration;

namespace trv::test {

// The default push configuration with the given stream type (0 audio, 1 video, 2 both).
std::shared_ptr<QZLiveStreamingParaCtxConfiguration> MakeLiveStreamingConfig(int32_t streamType,
                                                                             bool syncTimestamp = false);

// CPU time the whole process has used, in milliseconds.
double ProcessCpuMs();

}  // namespace trv::test
