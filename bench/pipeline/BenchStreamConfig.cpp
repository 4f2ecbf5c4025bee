/*
 * Takes the default live-streaming configuration and changes only its output stream type, cast
 * from the caller's integer.
 */
#include "BenchStreamConfig.h"

#include "QZCommon/QZLiveStreamingParaCtxConfiguration.h"

std::shared_ptr<QZLiveStreamingParaCtxConfiguration> MakeBenchStreamConfig(int32_t streamType) {
    auto config = QZLiveStreamingParaCtxConfiguration::defaultLiveStreamingConfiguration();
    config->eOutStreamType = static_cast<QZOutputStreamType>(streamType);
    return config;
}
