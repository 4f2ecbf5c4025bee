/*
 * Takes the library's default push configuration and replaces only its output stream type with the
 * caller's integer, cast to the enum.
 */
#include "E2EConfig.h"

#include "QZCommon/QZLiveStreamingParaCtxConfiguration.h"

namespace trv::test {

std::shared_ptr<QZLiveStreamingParaCtxConfiguration> MakeE2EStreamConfig(int32_t streamType) {
    auto config = QZLiveStreamingParaCtxConfiguration::defaultLiveStreamingConfiguration();
    config->eOutStreamType = static_cast<QZOutputStreamType>(streamType);
    return config;
}

}  // namespace trv::test
