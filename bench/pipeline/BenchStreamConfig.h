#pragma once
// Push configuration for the pipeline benchmarks, made in a unit of its own: the configuration
// header and the engine's types header cannot share one translation unit.

#include <cstdint>
#include <memory>

class QZLiveStreamingParaCtxConfiguration;

std::shared_ptr<QZLiveStreamingParaCtxConfiguration> MakeBenchStreamConfig(int32_t streamType);
