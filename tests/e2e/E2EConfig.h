#pragma once
// Push configurations for the end-to-end tests, made in a unit of their own: the configuration
// header and the engine's types header cannot share one translation unit.

#include <cstdint>
#include <memory>

class QZLiveStreamingParaCtxConfiguration;

namespace trv::test {

// The default push configuration with the given stream type (0 audio, 1 video, 2 both).
std::shared_ptr<QZLiveStreamingParaCtxConfiguration> MakeE2EStreamConfig(int32_t streamType);

}  // namespace trv::test
